// The reduction of a pass: the series' results combined in series order, the first failure
// ending it at minus infinity.
#include <limits>
#include <utility>
#include <vector>

#include "seriesPass.h"

namespace {
const double minusInfinity = -std::numeric_limits<double>::infinity();
}

PassReduction::PassReduction(double& logLik, std::vector<arma::mat>& firstOut,
                             std::vector<arma::mat>& secondOut, const PassSetup& setup,
                             bool hasOutputTimes)
    : mLogLik(logLik),
      mFirst(firstOut),
      mSecond(secondOut),
      mHistories(hasOutputTimes && !setup.derivatives()),
      mDerivatives(setup.derivatives()),
      mHessian(setup.derivatives() && setup.wantHessian) {}

bool PassReduction::add(SeriesResult& result) {
  if (mFailed) return false;
  if (result.failed) {
    mFailed = true;
    mLogLik = minusInfinity;
    return false;
  }
  mLogLik += result.logLik;
  if (mHistories || mDerivatives) mFirst.push_back(std::move(result.first));
  if (mHistories || mHessian) mSecond.push_back(std::move(result.second));
  return true;
}
