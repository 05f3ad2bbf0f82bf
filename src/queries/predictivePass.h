// The distribution, given all data of its series, of the signal of observations that are not in
// the model: one smoother pass per series with such rows, whatever their kind (an instant, an
// interval average, a loaded variable, one that sees a random level).
#ifndef VELMORA_QUERIES_PREDICTIVEPASS_H
#define VELMORA_QUERIES_PREDICTIVEPASS_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../driver/OUsuper.h"

// An observation that is not made: its series, observed variable and interval.
struct predictionRow {
  int series = 0;
  int variable = 0;
  double startTime = 0.0;
  double endTime = 0.0;
  const double* design = nullptr;  // borrowed: its random-design row (see seriesPoint::design)
};

// Per row, the smoothed mean of h (z, x) (the deviation from theta, as the filter keeps it) and
// its variance; NaN for the rows of a series whose pass failed, or of every row when the
// parameter vector is refused. With output times per series, the smoothed histories there as
// the model's own output times give them (means and sds T_s x n; 0 x 0 without times or when
// the series' pass failed).
struct predictionTable {
  std::vector<double> mean, var;
  std::vector<arma::mat> means, sds;
  bool failed = false;
};

// outputTimes: none, or one sorted list per series, in place of the model's output times.
predictionTable getPredictions(const OUsuper& model, const arma::mat& params,
                               const std::vector<predictionRow>& rows,
                               const std::vector<std::vector<double>>* outputTimes = nullptr);

#endif
