// Compaction of the interval stack: adjacent kept intervals whose common boundary no pending
// averaging observation starts at become one block (intervalMerge). Every moment of z and every
// derivative of one transforms by the same map, so the filter stays exact while the stack holds
// one block per run between pending starts, whatever else falls inside an interval.
#include <algorithm>

#include "OUprocess.h"
#include "intervalMerge.h"

void OUprocess::mergeIntervals(const std::vector<double>& pendingStarts) {
  if (mTimes.size() < 3) return;
  intervalMerge& merge = mMergeScratch;
  merge.assign(
      mTimes, mDim,
      [&](std::size_t b) {
        return std::binary_search(pendingStarts.begin(), pendingStarts.end(), mTimes[b]);
      },
      mLevels);
  if (!merge.merges()) return;

  mState.forEach([&merge](Moments& M) { M.merge(merge); });

  std::vector<double>& times = mTimesScratch;
  times.assign(1, mTimes.front());
  for (std::size_t b = 1; b + 1 < mTimes.size(); ++b)
    if (merge.run[b] != merge.run[b - 1]) times.push_back(mTimes[b]);
  times.push_back(mTimes.back());
  mTimes.swap(times);

  for (filterLog* log : mLogs) log->merge(merge);
}
