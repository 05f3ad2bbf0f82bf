/*
 * Runs the likelihood pass once with a log attached and then files each logged record under its
 * observation index.
 */
#include "getInnovations.h"

#include "../driver/seriesPass.h"
#include "../driver/seriesRunner.h"

namespace {

// Uses the highest index, not a count: indices 0, 1 and 4 give 5, and entries 2 and 3 stay
// unreached.
std::size_t observationCount(const OUsuper& model) {
  std::size_t m = 0;
  for (const std::vector<seriesPoint>& points : model.data)
    for (const seriesPoint& point : points)
      if (point.type == pointKind::observation && point.observation + 1 > m)
        m = point.observation + 1;
  return m;
}

}  // namespace

innovationTable getInnovations(const OUsuper& model, const arma::mat& params) {
  innovationTable table;
  const std::size_t m = observationCount(model);
  table.records.resize(m);
  table.reached.assign(m, false);

  PassSetup setup;
  // A refused setup still returns a full-sized table, with no entry marked as reached.
  if (!model.setupPass(setup, table.logLik, params, 0, 0, false, false)) return table;
  std::vector<innovationRecord> log;
  setup.innovations = &log;
  // One thread: the records go to one log. The serial runner polls for interrupts as every pass.
  std::vector<arma::mat> unused, unusedToo;
  PassReduction reduction(table.logLik, unused, unusedToo, setup, false);
  runSeries(model, setup, reduction, nullptr, SeriesSchedule());
  for (const innovationRecord& r : log) {
    table.records[r.observation] = r;
    table.reached[r.observation] = true;
  }
  return table;
}
