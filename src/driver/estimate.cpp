// The likelihood pass: one filter per series, walked over the series' sorted points.
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/Console.h"
#include "../common/Host.h"
#include "../filter/OUprocess.h"
#include "../filter/adjointScore.h"
#include "../filter/recordInfo.h"
#include "OUsuper.h"

namespace {

const double minusInfinity = -std::numeric_limits<double>::infinity();

// Header and bar of a long pass. After `processed` of `total` points the bar holds the least
// number of marks m with m * total >= processed * width, so it ends with exactly width marks.
class ProgressBar {
 public:
  ProgressBar(std::size_t total, int width) : mTotal(total), mWidth(width) {}

  void header(bool perObsScore, bool wantHessian) const {
    std::ostream& out = velmora::host::console();
    out << std::endl << std::endl << "Computing";
    if (perObsScore && debugLevel == 1) {
      out << " partial scores";
      if (wantHessian) out << " and" << " Hessian";
    } else if (wantHessian && (debugLevel == 0 || debugLevel == 1)) {
      out << " Hessian";
    }
    out << "..." << std::endl;
    for (int k = 0; k < mWidth; ++k) out << "_" << std::flush;
    out << std::endl;
  }

  void step() {
    ++mProcessed;
    while (static_cast<long long>(mMarks) * static_cast<long long>(mTotal) <
           static_cast<long long>(mProcessed) * mWidth)
      mark();
  }

  void finish() {
    while (mMarks < mWidth) mark();
    velmora::host::console() << std::endl;
  }

 private:
  void mark() {
    velmora::host::console() << "=" << std::flush;
    ++mMarks;
  }

  std::size_t mTotal;
  int mWidth;
  std::size_t mProcessed = 0;
  int mMarks = 0;
};

// The moments the smoother needs at an output time.
recordInfo snapshot(const OUprocess& process) {
  return recordInfo{process.mTimes.back(), process.mStateMean, process.mAvgMean,
                    process.mStateCov,     process.mAvgCov,    process.mAvgStateCov};
}

// Walks one series' points in order; `current` is always the last kept time of the filter.
void filterSeries(OUprocess& process, const std::vector<seriesPoint>& points,
                  ProgressBar* bar) {
  const double t0 = points.empty() ? minusInfinity : points.front().minFutureStart;
  process.reset(t0);
  double current = t0;
  for (const seriesPoint& point : points) {
    if (bar != nullptr) bar->step();
    velmora::host::checkInterrupt();
    // Drop what no later point needs; the current time may only go once the filter has moved on.
    process.removeTime(point.minFutureStart, false);
    if (point.endTime > current) {
      process.addTime(point.endTime);
      current = point.endTime;
    }
    process.removeTime(point.minFutureStart, true);
    switch (point.type) {
      case 3:
        if (point.startTime >= point.endTime) {
          process.addInstantaneousObservation(point);
        } else if (point.startTime < point.endTime) {
          process.addNoninstantaneousObservation(point);
        }
        break;
      case 4:
        if (!process.mSmoother.mOff) {
          process.mSmoother.mRecords.push_back(snapshot(process));
          process.mSmoother.mPasses.push_back(passRecord);
        }
        break;
      default:
        break;
    }
  }
}

// Smoothed means (deviations from theta) and standard deviations, one row per output record.
void smoothedHistory(OUprocess& process, arma::mat& means, arma::mat& sds) {
  std::vector<double> times;
  arma::cube meanSlices, covSlices;
  process.mSmoother.smoothBackward(times, meanSlices, covSlices);
  const arma::uword nRecords = meanSlices.n_slices;
  means.set_size(nRecords, meanSlices.n_rows);
  sds.set_size(nRecords, meanSlices.n_rows);
  for (arma::uword t = 0; t < nRecords; ++t) {
    means.row(t) = meanSlices.slice(t).col(0).t();
    sds.row(t) = arma::sqrt(arma::diagvec(covSlices.slice(t))).t();
  }
}

}  // namespace

void reportLikelihoodFailure() {
  if (debugLevel > 1) {
    velmora::host::console() << "Runtime error in likelihood!" << std::endl;
  } else if (debugLevel >= 0) {
    printDot("!");
  }
}

void OUsuper::estimate(double& logLik, std::vector<arma::mat>& firstOut,
                       std::vector<arma::mat>& secondOut, const arma::mat& params,
                       unsigned kFrom, unsigned kTo, bool perObsScore, bool wantHessian,
                       bool& failureCaught) const {
  failureCaught = false;
  firstOut.clear();
  secondOut.clear();

  bool failed = false;
  const OUparam p = paramSpace.getParams(params, failed);
  if (failed) {
    logLik = minusInfinity;
    return;
  }

  const bool derivatives = kFrom < kTo;
  std::vector<OUparam> dParams, ddParams;
  if (derivatives) {
    for (unsigned k = kFrom; k < kTo; ++k) dParams.push_back(paramSpace.getDParams(params, k));
    // Without pair records the filter carries first derivatives only: cost linear in the block.
    if (wantHessian) {
      for (unsigned i = kFrom; i < kTo; ++i)
        for (unsigned j = i; j < kTo; ++j) ddParams.push_back(paramSpace.getDDParams(params, i, j));
    }
  }

  if (arma::det(p.drift) == 0.0) {
    logLik = minusInfinity;
    return;
  }

  logLik = 0.0;
  bool showProgress = (perObsScore && debugLevel == 1) ||
                      (wantHessian && (debugLevel == 0 || debugLevel == 1));
  if (data.empty()) return;

  std::size_t total = 0;
  for (const std::vector<seriesPoint>& points : data) total += points.size();
  ProgressBar bar(total, screenWidth);
  try {
    if (total > 0 && showProgress) {
      bar.header(perObsScore, wantHessian);
    } else {
      showProgress = false;
    }
    // A summed score alone comes from the reverse pass over the tape of a plain forward pass;
    // per-observation scores and the Hessian propagate the derivatives forward.
    const bool adjoint = derivatives && !perObsScore && !wantHessian;
    const std::vector<OUparam> noRecords;
    for (const std::vector<seriesPoint>& points : data) {
      OUprocess process(p, adjoint ? noRecords : dParams, ddParams, hasOutputTimes, perObsScore);
      process.mTape.mOff = !adjoint;
      if (adjoint) process.mTape.reserve(points.size());
      filterSeries(process, points, showProgress ? &bar : nullptr);
      logLik += process.mLogLik;
      if (hasOutputTimes && !derivatives) {
        arma::mat means, sds;
        smoothedHistory(process, means, sds);
        firstOut.push_back(means);
        secondOut.push_back(sds);
      }
      if (derivatives) {
        firstOut.push_back(adjoint ? adjointScore(process, dParams) : process.mScore);
        if (wantHessian) secondOut.push_back(process.mHessian);
      }
    }
  } catch (const std::runtime_error&) {
    // A numerical failure of the matrix library makes the vector unusable, not the call.
    failureCaught = true;
    logLik = minusInfinity;
    return;
  }

  if (showProgress) {
    bar.finish();
    velmora::host::checkInterrupt();
  }
}

void OUsuper::estimate(double& logLik, std::vector<arma::mat>& firstOut,
                       std::vector<arma::mat>& secondOut, const arma::mat& params,
                       unsigned kFrom, unsigned kTo, bool perObsScore, bool wantHessian) const {
  bool failureCaught = false;
  estimate(logLik, firstOut, secondOut, params, kFrom, kTo, perObsScore, wantHessian,
           failureCaught);
  // Off the main thread nothing is printed and screenUse stays untouched.
  if (failureCaught && velmora::host::onMainThread()) reportLikelihoodFailure();
}

double OUsuper::getLikelihood(const arma::mat& params, double h1, unsigned i, double h2,
                              unsigned j) const {
  arma::mat q = params;
  q(i, 0) += h1;
  q(j, 0) += h2;
  double logLik = 0.0;
  std::vector<arma::mat> first, second;
  estimate(logLik, first, second, q, 0, 0, false, false);
  return logLik;
}
