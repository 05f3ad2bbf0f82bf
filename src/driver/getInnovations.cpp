#include "getInnovations.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "../common/Host.h"
#include "../filter/OUprocess.h"

namespace {

const double minusInfinity = -std::numeric_limits<double>::infinity();

// The walk of the likelihood pass (points in order, kept times trimmed before and after each
// step); output times need no smoother here.
void walkSeries(OUprocess& process, const std::vector<seriesPoint>& points) {
  double current = points.empty() ? minusInfinity : points.front().minFutureStart;
  process.reset(current);
  for (const seriesPoint& point : points) {
    velmora::host::checkInterrupt();
    process.removeTime(point.minFutureStart, false);
    if (point.endTime > current) {
      process.addTime(point.endTime);
      current = point.endTime;
    }
    process.removeTime(point.minFutureStart, true);
    if (point.type != 3) continue;
    if (point.startTime >= point.endTime) {
      process.addInstantaneousObservation(point);
    } else if (point.startTime < point.endTime) {
      process.addNoninstantaneousObservation(point);
    }
  }
}

std::size_t observationCount(const OUsuper& model) {
  std::size_t m = 0;
  for (const std::vector<seriesPoint>& points : model.data)
    for (const seriesPoint& point : points)
      if (point.type == 3) m = std::max(m, point.observation + 1);
  return m;
}

}  // namespace

innovationTable getInnovations(const OUsuper& model, const arma::mat& params) {
  innovationTable table;
  const std::size_t m = observationCount(model);
  table.records.resize(m);
  table.reached.assign(m, false);

  bool failed = false;
  const OUparam p = model.paramSpace.getParams(params, failed);
  if (failed || arma::det(p.drift) == 0.0) {
    table.logLik = minusInfinity;
    return table;
  }
  const std::vector<OUparam> noDerivatives;
  std::vector<innovationRecord> log;
  try {
    for (const std::vector<seriesPoint>& points : model.data) {
      OUprocess process(p, noDerivatives, noDerivatives, false, false);
      process.mInnovations = &log;
      walkSeries(process, points);
      table.logLik += process.mLogLik;
    }
  } catch (const std::runtime_error&) {
    // As in the likelihood pass: a numerical failure makes the vector unusable, not the call.
    table.logLik = minusInfinity;
  }
  for (const innovationRecord& r : log) {
    table.records[r.observation] = r;
    table.reached[r.observation] = true;
  }
  return table;
}
