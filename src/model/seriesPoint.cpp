/*
 * Orders the points of a series and completes them for a pass forward in time.
 * addIntervalStartMarkers appends its markers at the back, so the points need sorting again before
 * setMinFutureStarts, whose result depends on their order.
 */
#include "seriesPoint.h"

#include <algorithm>

// Keys are compared with < both ways, so an unordered pair of times (a NaN) decides nothing and
// the next key is consulted.
bool operator<(const seriesPoint& a, const seriesPoint& b) {
  if (a.series < b.series) return true;
  if (b.series < a.series) return false;
  if (a.endTime < b.endTime) return true;
  if (b.endTime < a.endTime) return false;
  if (a.startTime < b.startTime) return true;
  if (b.startTime < a.startTime) return false;
  if (a.type < b.type) return true;
  if (b.type < a.type) return false;
  return a.variable < b.variable;
}

bool startTimeLessThan(const seriesPoint& a, const seriesPoint& b) {
  return a.startTime < b.startTime;
}

seriesPoint timeMarker(unsigned s, double t, pointKind type) {
  seriesPoint p;
  p.series = static_cast<int>(s);
  // minFutureStart is provisional here: setMinFutureStarts overwrites it from the later points.
  p.startTime = p.endTime = p.minFutureStart = t;
  p.varianceInput = arma::datum::inf;
  p.type = type;
  return p;
}

void setMinFutureStarts(std::vector<seriesPoint>& points) {
  if (points.empty()) return;
  double earliest = points.back().startTime;
  // Running from the back carries the minimum of all later starts: starts 0, 3, 1 give 0, 1, 1.
  for (std::size_t k = points.size(); k-- > 0;) {
    earliest = std::min(earliest, points[k].startTime);
    points[k].minFutureStart = earliest;
  }
}

void addIntervalStartMarkers(std::vector<seriesPoint>& points, unsigned s,
                             std::vector<double>& starts, std::vector<char>& ends) {
  starts.clear();
  for (const seriesPoint& p : points)
    if (p.startTime < p.endTime) starts.push_back(p.startTime);
  std::stable_sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  ends.assign(starts.size(), 0);
  for (const seriesPoint& p : points) {
    const auto at = std::lower_bound(starts.begin(), starts.end(), p.endTime);
    // lower_bound finds the first start not below endTime, so this leaves exact equality only.
    // Intervals [0, 2] and [2, 5] give starts 0 and 2; 2 is an end, so only 0 gets a marker.
    if (at != starts.end() && !(p.endTime < *at))
      ends[static_cast<std::size_t>(at - starts.begin())] = 1;
  }
  for (std::size_t k = 0; k < starts.size(); ++k)
    if (!ends[k]) points.push_back(timeMarker(s, starts[k], pointKind::intervalStart));
}
