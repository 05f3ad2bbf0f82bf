// Smoothed state histories at the output times of every series.
#include <vector>

#include "OUsuper.h"

void OUsuper::getHist(const arma::mat& params, std::vector<std::vector<double>>& times,
                      std::vector<arma::mat>& means, std::vector<arma::mat>& sds) const {
  double logLik = 0.0;
  estimate(logLik, means, sds, params, 0, 0, false, false);
  times.clear();
  for (const std::vector<seriesPoint>& points : data) {
    std::vector<double> outputTimes;
    for (const seriesPoint& point : points)
      if (point.type == pointKind::output) outputTimes.push_back(point.endTime);
    times.push_back(outputTimes);
  }
}
