// Start times of the averaging observations of a series that the pass has not handled yet: the
// kept times at which the interval stack must keep a block boundary.
#ifndef VELMORA_FILTER_PENDINGSTARTS_H
#define VELMORA_FILTER_PENDINGSTARTS_H

#include <algorithm>
#include <vector>

#include "seriesPoint.h"

class pendingStarts {
 public:
  explicit pendingStarts(const std::vector<seriesPoint>& points) {
    for (const seriesPoint& p : points)
      if (isAverage(p)) mTimes.push_back(p.startTime);
    std::sort(mTimes.begin(), mTimes.end());
  }

  // After the point has been handled: its start no longer binds.
  void handled(const seriesPoint& p) {
    if (!isAverage(p)) return;
    const auto it = std::lower_bound(mTimes.begin(), mTimes.end(), p.startTime);
    if (it != mTimes.end() && *it == p.startTime) mTimes.erase(it);
  }

  const std::vector<double>& times() const { return mTimes; }  // sorted, with repeats

 private:
  static bool isAverage(const seriesPoint& p) { return p.type == 3 && p.startTime < p.endTime; }
  std::vector<double> mTimes;
};

#endif
