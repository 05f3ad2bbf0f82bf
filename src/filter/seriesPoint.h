// One time point of one series: an observation, an interval-start marker or an output time.
#ifndef VELMORA_FILTER_SERIESPOINT_H
#define VELMORA_FILTER_SERIESPOINT_H

#include <cstddef>
#include <vector>

#include "../common/MatrixLib.h"

// What a point is; at equal times the kinds sort in this order. A prediction is an observation
// that conditions nothing: the smoother reports the distribution of its signal given the data.
enum class pointKind { intervalStart = 2, observation = 3, output = 4, prediction = 5 };

struct seriesPoint {
  int series = 0;
  int variable = 0;
  int group = -1;
  double startTime = 0.0;
  double endTime = 0.0;
  double value = 0.0;
  double varianceInput = 0.0;
  double minFutureStart = 0.0;
  arma::rowvec exo;
  pointKind type = pointKind::observation;
  std::size_t observation = 0;  // an observation's position in the model's data (or request's)
};

// Order of a series' points: series, endTime, startTime, type, variable (NaN times compare
// unordered, i.e. not less either way).
bool operator<(const seriesPoint& a, const seriesPoint& b);
bool startTimeLessThan(const seriesPoint& a, const seriesPoint& b);

// A point of series s that only marks a time: an output time or an interval start.
seriesPoint timeMarker(unsigned s, double t, pointKind type);
// minFutureStart of every point of one series' sorted points: the earliest start of it and of
// every later point, the time back to which the filter must keep its intervals.
void setMinFutureStarts(std::vector<seriesPoint>& points);

#endif
