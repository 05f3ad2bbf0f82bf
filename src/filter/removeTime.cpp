// Dropping the leading interval averages is marginalisation of the joint Gaussian: the remaining
// moments and their derivatives stay exact. The current-state moments are never touched.
#include <algorithm>

#include "OUprocess.h"
#include "trimMatrix.h"

void OUprocess::removeTime(double t, bool mayRemoveLast) {
  if (mTimes.empty() || !(t > mTimes[0])) return;
  const std::size_t k = static_cast<std::size_t>(
      std::find_if(mTimes.begin(), mTimes.end(), [t](double x) { return !(x < t); }) -
      mTimes.begin());
  const std::size_t blocks = (!mayRemoveLast && k == mTimes.size()) ? k - 1 : k;
  if (blocks == 0) return;
  mTimes.erase(mTimes.begin(), mTimes.begin() + static_cast<std::ptrdiff_t>(blocks));

  const unsigned rows = static_cast<unsigned>(blocks) * mDim;
  for (std::size_t i = 0; i < mDAvgMean.size(); ++i) {
    trimMatrix(mDAvgMean[i], rows, 0);
    trimMatrix(mDAvgCov[i], rows, rows);
    trimMatrix(mDAvgStateCov[i], rows, 0);
  }
  if (mWantHessian) {
    for (std::size_t c = 0; c < mDDAvgMean.size(); ++c) {
      trimMatrix(mDDAvgMean[c], rows, 0);
      trimMatrix(mDDAvgCov[c], rows, rows);
      trimMatrix(mDDAvgStateCov[c], rows, 0);
    }
  }
  trimMatrix(mAvgMean, rows, 0);
  trimMatrix(mAvgCov, rows, rows);
  trimMatrix(mAvgStateCov, rows, 0);

  if (!mTape.mOff) mTape.addRemoval(rows);
  if (!mSmoother.mOff) {
    mSmoother.mRemovedRows.push_back(rows);
    mSmoother.mPasses.push_back(passRemoval);
  }
}
