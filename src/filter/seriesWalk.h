// The walk of a filter over one series' sorted points, shared by every pass: before a point is
// handled, drop what no later point needs and advance to its end; after it, merge the kept
// intervals that no pending average separates.
#ifndef VELMORA_FILTER_SERIESWALK_H
#define VELMORA_FILTER_SERIESWALK_H

#include <algorithm>
#include <vector>

#include "OUprocess.h"
#include "../model/seriesPoint.h"

// Start times of the averaging observations of a series that the pass has not handled yet: the
// kept times at which the interval stack must keep a block boundary.
class pendingStarts {
 public:
  pendingStarts() = default;
  explicit pendingStarts(const std::vector<seriesPoint>& points) { assign(points); }

  // Those of another series (the list keeps its capacity).
  void assign(const std::vector<seriesPoint>& points) {
    mTimes.clear();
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
  static bool isAverage(const seriesPoint& p) {
    return (p.type == pointKind::observation || p.type == pointKind::prediction) &&
           p.startTime < p.endTime;
  }
  std::vector<double> mTimes;
};

// `current` is the filter's current time (the last kept one).
inline void advanceTo(OUprocess& process, const seriesPoint& point, double& current) {
  // The current time may only go once the filter has moved on.
  process.removeTime(point.minFutureStart, false);
  if (point.endTime > current) {
    // When no later point reaches back before the end of this step, its average would be
    // dropped at once: it is not built.
    const bool keepAverage =
        !(current < point.minFutureStart && point.minFutureStart <= point.endTime);
    process.addTime(point.endTime, keepAverage);
    current = point.endTime;
  }
  process.removeTime(point.minFutureStart, true);
}

inline void afterPoint(OUprocess& process, pendingStarts& pending, const seriesPoint& point) {
  pending.handled(point);
  process.mergeIntervals(pending.times());
}

#endif
