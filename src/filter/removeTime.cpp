// Dropping the leading interval averages is marginalisation of the joint Gaussian: the remaining
// moments and their derivatives stay exact. The current-state moments are never touched.
#include <algorithm>

#include "OUprocess.h"

void OUprocess::removeTime(double t, bool mayRemoveLast) {
  if (mTimes.empty() || !(t > mTimes[0])) return;
  const std::size_t k = static_cast<std::size_t>(
      std::find_if(mTimes.begin(), mTimes.end(), [t](double x) { return !(x < t); }) -
      mTimes.begin());
  const std::size_t blocks = (!mayRemoveLast && k == mTimes.size()) ? k - 1 : k;
  if (blocks == 0) return;
  mTimes.erase(mTimes.begin(), mTimes.begin() + static_cast<std::ptrdiff_t>(blocks));

  const unsigned rows = static_cast<unsigned>(blocks) * mDim;
  const unsigned lead = static_cast<unsigned>(mLevels);
  mState.forEach([rows, lead](Moments& M) { M.dropLeading(rows, lead); });

  for (filterLog* log : mLogs) log->removal(rows);
}
