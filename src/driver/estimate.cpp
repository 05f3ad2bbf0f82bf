// The likelihood pass: one filter per series, walked over the series' sorted points, the series
// combined in series order.
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/Console.h"
#include "../common/Host.h"
#include "../filter/OUprocess.h"
#include "../filter/adjointScore.h"
#include "../moments/recordInfo.h"
#include "../filter/seriesWalk.h"
#include "OUsuper.h"
#include "ProgressBar.h"
#include "SeriesWorkspace.h"
#include "diffuseStart.h"
#include "seriesPass.h"
#include "seriesRunner.h"

namespace {
const double minusInfinity = -std::numeric_limits<double>::infinity();
}  // namespace

// `current` is always the last kept time of the filter.
void filterSeries(OUprocess& process, const std::vector<seriesPoint>& points,
                  PointMonitor& monitor, std::size_t& reached, pendingStarts& pending) {
  const double t0 = points.empty() ? minusInfinity : points.front().minFutureStart;
  process.restart(t0);
  pending.assign(points);
  double current = t0;
  for (const seriesPoint& point : points) {
    monitor.atPoint();
    ++reached;
    if (point.type == pointKind::input) {
      // an event moves means alone: nothing to merge after it, and no step at the current time
      if (point.endTime > current) advanceTo(process, point, current);
      process.applyInput(point);
      continue;
    }
    advanceTo(process, point, current);
    switch (point.type) {
      case pointKind::observation:
      case pointKind::prediction:
        if (point.startTime >= point.endTime) {
          process.addInstantaneousObservation(point);
        } else if (point.startTime < point.endTime) {
          process.addNoninstantaneousObservation(point);
        }
        break;
      case pointKind::output:
        process.recordOutput();
        break;
      default:
        break;
    }
    afterPoint(process, pending, point);
  }
}

namespace {

// Smoothed means (deviations from theta) and standard deviations, one row per output record.
void smoothedHistory(OUprocess& process, arma::mat& means, arma::mat& sds) {
  std::vector<double> times;
  arma::cube meanSlices, covSlices;
  process.smoother().smoothBackward(times, meanSlices, covSlices);
  historyRows(meanSlices, covSlices, means, sds);
}

}  // namespace

void historyRows(const arma::cube& meanSlices, const arma::cube& covSlices, arma::mat& means,
                 arma::mat& sds) {
  const arma::uword nRecords = meanSlices.n_slices;
  means.set_size(nRecords, meanSlices.n_rows);
  sds.set_size(nRecords, meanSlices.n_rows);
  for (arma::uword t = 0; t < nRecords; ++t) {
    means.row(t) = meanSlices.slice(t).col(0).t();
    sds.row(t) = arma::sqrt(arma::diagvec(covSlices.slice(t))).t();
  }
}

void reportLikelihoodFailure() {
  if (debugLevel > 1) {
    velmora::host::console() << "Runtime error in likelihood!" << std::endl;
  } else if (debugLevel >= 0) {
    printDot("!");
  }
}

void reportIfFailed(const passResult& result) {
  if (result.failed && velmora::host::onMainThread()) reportLikelihoodFailure();
}

bool OUsuper::setupPass(PassSetup& setup, double& logLik, const arma::mat& params,
                        unsigned kFrom, unsigned kTo, bool perObsScore, bool wantHessian) const {
  bool failed = false;
  setup.p = paramSpace.getParams(params, failed);
  if (!failed && !startKind.empty() && setup.p.hasInputs())
    throw std::invalid_argument("inputs that drive the state need a stationary or given start, "
                                "not a diffuse one");
  if (!failed && !startKind.empty()) failed = !applyStartKinds(setup.p, startKind);
  if (failed) {
    logLik = minusInfinity;
    return false;
  }
  setup.kFrom = kFrom;
  setup.kTo = kTo;
  setup.perObsScore = perObsScore;
  setup.wantHessian = wantHessian;
  // Without pair records the filter carries first derivatives only: cost linear in the block.
  if (setup.derivatives())
    paramSpace.getDerivativeRecords(params, kFrom, kTo, wantHessian, setup.dParams,
                                    setup.ddParams);
  logLik = 0.0;
  return true;
}

std::unique_ptr<const driftAlgebra> passAlgebra(const PassSetup& setup) {
  static const std::vector<OUparam> noRecords;
  // A summed score alone comes from the reverse pass, whose forward filter carries no records.
  const bool adjoint = setup.derivatives() && !setup.perObsScore && !setup.wantHessian;
  return std::make_unique<const driftAlgebra>(setup.p, adjoint ? noRecords : setup.dParams,
                                              setup.ddParams);
}

void OUsuper::estimateSeries(const PassSetup& setup, unsigned s, SeriesResult& result,
                             PointMonitor& monitor) const {
  SeriesWorkspace work;
  estimateSeries(setup, s, result, monitor, work);
}

void OUsuper::estimateSeries(const PassSetup& setup, unsigned s, SeriesResult& result,
                             PointMonitor& monitor, SeriesWorkspace& work) const {
  result = SeriesResult();
  // A summed score alone comes from the reverse pass over the tape of a plain forward pass;
  // per-observation scores and the Hessian propagate the derivatives forward.
  const bool adjoint = setup.derivatives() && !setup.perObsScore && !setup.wantHessian;
  // A filter left part-way by an exception may hold a half-computed step: it is not reused.
  struct dropUnlessDone {
    SeriesWorkspace& work;
    bool done = false;
    ~dropUnlessDone() {
      if (!done) work.dropProcess();
    }
  } guard{work};
  try {
    if (setup.p.hasDiffuseStart()) {
      estimateDiffuseSeries(setup, s, result, monitor);
      guard.done = true;
      return;
    }
    if (!work.process || work.setup != &setup) {
      work.dropProcess();
      const driftAlgebra* algebra = work.algebra;
      if (algebra == nullptr) {
        work.ownAlgebra = passAlgebra(setup);
        algebra = work.ownAlgebra.get();
      }
      work.process = std::make_unique<OUprocess>(*algebra, hasOutputTimes, setup.perObsScore);
      work.setup = &setup;
      work.pool = work.pooled ? tapes.get() : nullptr;
      if (work.pool) work.pool->take(work.process->tape());
      work.process->logTo(work.process->tape(), adjoint);
    }
    OUprocess& process = *work.process;
    process.recordInnovations(setup.innovations);
    filterSeries(process, data[s], monitor, result.pointsReached, work.pending);
    result.logLik = process.logLik();
    // A NaN is no value an optimiser can compare: a failure like a failed decomposition.
    if (std::isnan(result.logLik)) throw std::runtime_error("the log-likelihood is not a number");
    if (hasOutputTimes && !setup.derivatives())
      smoothedHistory(process, result.first, result.second);
    if (setup.derivatives()) {
      result.first =
          adjoint ? adjointScore(process, setup.dParams, work.adjoint) : process.takeScore();
      if (setup.wantHessian) result.second = process.takeHessian();
      // Derivatives that overflow beside a finite value (a nearly singular drift) are no
      // derivatives: the same failure as a failed decomposition, never a NaN gradient.
      if (!result.first.is_finite() || !result.second.is_finite())
        throw std::runtime_error("the derivatives of the log-likelihood are not finite");
    }
    guard.done = true;
  } catch (const std::runtime_error&) {
    // A numerical failure of the matrix library makes the vector unusable, not the call.
    const std::size_t reached = result.pointsReached;
    result = SeriesResult();
    result.pointsReached = reached;
    result.failed = true;
  }
}

std::size_t OUsuper::pointCount() const {
  std::size_t total = 0;
  for (const std::vector<seriesPoint>& points : data) total += points.size();
  return total;
}

bool showsProgress(bool perObsScore, bool wantHessian) {
  return (perObsScore && debugLevel == 1) || (wantHessian && (debugLevel == 0 || debugLevel == 1));
}

namespace {

// The per-series matrices summed element-wise, or (sideBySide) placed side by side. Side by side
// they are copied once into their place: joining one at a time copies quadratically in panels.
arma::mat combine(const std::vector<arma::mat>& perSeries, arma::uword rows, arma::uword cols,
                  bool sideBySide) {
  if (sideBySide) {
    arma::uword total = 0;
    for (const arma::mat& m : perSeries) {
      if (m.n_rows != rows && m.n_cols > 0)
        throw std::logic_error("join_rows() / join_horiz(): number of rows must be the same");
      total += m.n_cols;
    }
    arma::mat out(rows, total);
    arma::uword at = 0;
    for (const arma::mat& m : perSeries) {
      if (m.n_cols > 0) out.cols(at, at + m.n_cols - 1) = m;
      at += m.n_cols;
    }
    return out;
  }
  arma::mat out(rows, cols, arma::fill::zeros);
  for (const arma::mat& m : perSeries) out += m;
  return out;
}

}  // namespace

passResult OUsuper::pass(const arma::mat& params, const passRequest& request) const {
  passResult out;
  // Per series: scores and Hessians with a block of parameters, histories without one.
  std::vector<arma::mat> first, second;
  const unsigned kFrom = request.kFrom, kTo = request.kTo;
  const bool perObsScore = request.perObsScore, wantHessian = request.hessian;
  const arma::uword nBlock = kFrom < kTo ? kTo - kFrom : 0;

  PassSetup setup;
  const bool ran = setupPass(setup, out.logLik, params, kFrom, kTo, perObsScore, wantHessian);
  if (ran && !data.empty()) {
    const std::size_t total = pointCount();
    const bool showProgress = total > 0 && showsProgress(perObsScore, wantHessian);
    ProgressBar bar(total, screenWidth);
    if (showProgress) bar.header(perObsScore, wantHessian);

    PassReduction reduction(out.logLik, first, second, setup, hasOutputTimes);
    if (!runSeries(*this, setup, reduction, showProgress ? &bar : nullptr, hostSchedule(*this))) {
      out.failed = true;
    } else if (showProgress) {
      bar.finish();
      velmora::host::checkInterrupt();
    }
  }
  if (nBlock == 0) {
    out.means.swap(first);
    out.sds.swap(second);
  }
  out.score = combine(first, nBlock, 1, perObsScore);
  if (wantHessian) out.hessian = combine(second, nBlock, nBlock, false);
  return out;
}

std::vector<std::vector<double>> OUsuper::outputTimes() const {
  std::vector<std::vector<double>> times;
  for (const std::vector<seriesPoint>& points : data) {
    std::vector<double> seriesTimes;
    for (const seriesPoint& point : points)
      if (point.type == pointKind::output) seriesTimes.push_back(point.endTime);
    times.push_back(seriesTimes);
  }
  return times;
}
