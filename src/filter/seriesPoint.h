// One time point of one series: an observation, an interval-start marker or an output time.
#ifndef VELMORA_FILTER_SERIESPOINT_H
#define VELMORA_FILTER_SERIESPOINT_H

#include <cstddef>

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

#endif
