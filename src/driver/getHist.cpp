// Smoothed state histories at the output times of every series.
#include <utility>
#include <vector>

#include "OUsuper.h"

void OUsuper::getHist(const arma::mat& params, std::vector<std::vector<double>>& times,
                      std::vector<arma::mat>& means, std::vector<arma::mat>& sds) const {
  passResult r = pass(params, passRequest{});
  reportIfFailed(r);
  means = std::move(r.means);
  sds = std::move(r.sds);
  // For each series only the end times of output points are kept: an observation at 0.5 and
  // outputs at 1 and 2 give {1, 2}. A series without outputs still adds an empty list, so times
  // stays aligned with data.
  times.clear();
  for (const std::vector<seriesPoint>& points : data) {
    std::vector<double> outputTimes;
    for (const seriesPoint& point : points)
      if (point.type == pointKind::output) outputTimes.push_back(point.endTime);
    times.push_back(outputTimes);
  }
}
