/*
 * Runs the filter over each series that has rows or output times, with the rows merged in as
 * prediction points, then a backward smoothing sweep that yields their means and variances. A
 * row's position in rows travels with its point and comes back in the smoothed record, so results
 * land in input order although the points are sorted. One filter process serves the series in
 * turn, so a failed pass has to leave its smoother cleared for the next one. Table entries start
 * as NaN and are overwritten only after a series' pass succeeds.
 */
#include "predictivePass.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "../common/Host.h"
#include "../driver/seriesPass.h"
#include "../filter/OUprocess.h"
#include "../filter/seriesWalk.h"

namespace {

class InterruptMonitor : public PointMonitor {
 public:
  void atPoint() override {
    // One monitor serves the whole call, so the count runs on across series and short series still
    // add up to a check.
    if (++mPoints % 256 == 0) velmora::host::checkInterrupt();
  }

 private:
  std::size_t mPoints = 0;
};

// The series' points with the requested output times in place of the model's, a prediction
// point per row (at) and the interval-start markers their averages need; minFutureStart as the
// model's construction sets it.
std::vector<seriesPoint> pointsWith(const std::vector<seriesPoint>& data, unsigned s,
                                    const std::vector<predictionRow>& rows,
                                    const std::vector<std::size_t>& at,
                                    const std::vector<double>& outputTimes) {
  std::vector<seriesPoint> points;
  points.reserve(data.size() + 2 * at.size() + outputTimes.size());
  // The model's own output points are dropped even when the caller gives no times.
  for (const seriesPoint& p : data)
    if (p.type != pointKind::output) points.push_back(p);
  for (std::size_t j : at) {
    seriesPoint p;
    p.series = static_cast<int>(s);
    p.variable = rows[j].variable;
    p.startTime = rows[j].startTime;
    p.endTime = rows[j].endTime;
    p.design = rows[j].design;
    p.type = pointKind::prediction;
    p.observation = j;
    points.push_back(p);
  }
  for (double t : outputTimes) points.push_back(timeMarker(s, t, pointKind::output));
  std::vector<double> starts;
  std::vector<char> ends;
  // Markers are appended before the sort, which puts them in place; setMinFutureStarts then works
  // on the final order.
  addIntervalStartMarkers(points, s, starts, ends);
  std::sort(points.begin(), points.end());
  setMinFutureStarts(points);
  return points;
}

}  // namespace

predictionTable getPredictions(const OUsuper& model, const arma::mat& params,
                               const std::vector<predictionRow>& rows,
                               const std::vector<std::vector<double>>* outputTimes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  predictionTable table;
  table.mean.assign(rows.size(), nan);
  table.var.assign(rows.size(), nan);
  if (outputTimes) {
    table.means.assign(model.nSeries, arma::mat());
    table.sds.assign(model.nSeries, arma::mat());
  }
  const std::vector<double> none;
  // A missing list, or one shorter than the number of series, reads as no times. The result is a
  // reference, so none must outlive its uses.
  const auto timesOf = [&](unsigned s) -> const std::vector<double>& {
    return outputTimes && s < outputTimes->size() ? (*outputTimes)[s] : none;
  };
  PassSetup setup;
  double logLik = 0.0;
  // A refused vector returns before the rows are checked, so an invalid variable is not reported
  // then.
  if (!model.setupPass(setup, logLik, params, 0, 0, false, false)) {
    table.failed = true;
    return table;
  }
  // With loadings a row names a loaded variable, otherwise a state component: 5 x 2 loadings admit
  // variables 0 to 4.
  const arma::uword variables =
      setup.p.hasLoadings() ? setup.p.loadings.n_rows : setup.p.drift.n_rows;
  std::vector<std::vector<std::size_t>> bySeries(model.nSeries);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].variable < 0 || static_cast<arma::uword>(rows[j].variable) >= variables) {
      std::ostringstream msg;
      msg << "row " << j + 1 << " observes variable " << rows[j].variable + 1
          << " but the model has " << variables;
      throw std::invalid_argument(msg.str());
    }
    // A negative series turns into a huge index here, which at() rejects with std::out_of_range.
    bySeries.at(static_cast<std::size_t>(rows[j].series)).push_back(j);
  }

  const std::vector<OUparam> noRecords;
  OUprocess process(setup.p, noRecords, noRecords, true, false);
  pendingStarts pending;
  InterruptMonitor monitor;
  std::vector<double> times;
  arma::cube means, covs;
  std::vector<smoothedPrediction> smoothed;
  for (unsigned s = 0; s < model.nSeries; ++s) {
    if (bySeries[s].empty() && timesOf(s).empty()) continue;
    velmora::host::checkInterrupt();
    const std::vector<seriesPoint> points =
        pointsWith(model.data[s], s, rows, bySeries[s], timesOf(s));
    std::size_t reached = 0;
    smoothed.clear();
    try {
      filterSeries(process, points, monitor, reached, pending);
      process.smoother().smoothBackward(times, means, covs, &smoothed);
    } catch (const std::runtime_error&) {
      // a numerical failure leaves this series' rows without a value
      table.failed = true;
      // The process is reused, so remains of the aborted pass must not reach the next series.
      // Exceptions outside std::runtime_error end the whole call.
      process.smoother().clear();
      continue;
    }
    if (!timesOf(s).empty()) historyRows(means, covs, table.means[s], table.sds[s]);
    for (const smoothedPrediction& p : smoothed) {
      table.mean[p.index] = p.mean;
      table.var[p.index] = p.var;
    }
  }
  return table;
}
