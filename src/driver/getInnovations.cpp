/*
 * Filters the series at one parameter vector and files each logged innovation under its
 * observation's index, beside the summed log-likelihood. An observation without a record keeps a
 * false reached flag.
 */
#include "getInnovations.h"

#include <limits>

#include "../common/Host.h"
#include "seriesPass.h"

namespace {

// Runs on R's thread, one series after the other: only the user's interrupt is polled.
class InterruptMonitor : public PointMonitor {
 public:
  void atPoint() override { velmora::host::checkInterrupt(); }
};

// One more than the largest index, so indices 0, 2 and 5 give 6 slots; without such points it is
// 0.
std::size_t observationCount(const OUsuper& model) {
  std::size_t m = 0;
  for (const std::vector<seriesPoint>& points : model.data)
    for (const seriesPoint& point : points)
      if (point.type == 3 && point.observation + 1 > m) m = point.observation + 1;
  return m;
}

}  // namespace

innovationTable getInnovations(const OUsuper& model, const arma::mat& params) {
  innovationTable table;
  const std::size_t m = observationCount(model);
  table.records.resize(m);
  table.reached.assign(m, false);

  PassSetup setup;
  // On failure setupPass has already set the log-likelihood to minus infinity.
  if (!model.setupPass(setup, table.logLik, params, 0, 0, false, false)) return table;
  std::vector<innovationRecord> log;
  setup.innovations = &log;
  InterruptMonitor monitor;
  SeriesResult result;
  for (unsigned s = 0; s < model.data.size(); ++s) {
    model.estimateSeries(setup, s, result, monitor);
    // Later series are not run, but whatever the log holds by now is still copied below.
    if (result.failed) {
      table.logLik = -std::numeric_limits<double>::infinity();
      break;
    }
    table.logLik += result.logLik;
  }
  for (const innovationRecord& r : log) {
    table.records[r.observation] = r;
    table.reached[r.observation] = true;
  }
  return table;
}
