// A series with a diffuse start (see diffuseStart.h): its value, its gradient by reverse passes
// at a few points of the start, its histories and innovations at the most likely start; the
// Hessian and the per-observation scores are in diffuseHessian.cpp and diffusePerObs.cpp.
#include <cmath>
#include <stdexcept>
#include <utility>

#include "../filter/OUprocess.h"
#include "../filter/adjointScore.h"
#include "../filter/seriesWalk.h"
#include "OUsuper.h"
#include "diffuseTerms.h"
#include "seriesPass.h"

using namespace diffuse;

namespace {

const double kLog2Pi = 1.8378770664093456;
// Beyond this quadratic term (nats) the value is taken again at the start's mode.
const double kRecentre = 100.0;

// The smoothed records of a plain pass from the start of p (and its innovations).
void smoothFrom(const OUparam& p, const std::vector<seriesPoint>& points, PointMonitor& monitor,
                arma::cube& means, arma::cube& covs, std::vector<innovationRecord>* innovations) {
  const std::vector<OUparam> none;
  OUprocess process(p, none, none, true, false);
  process.recordInnovations(innovations);
  walkSeries(process, points, monitor);
  std::vector<double> times;
  process.smoother().smoothBackward(times, means, covs);
}

// The score of the integral is the mean of the score at a given start under the start's
// posterior N(shift, S^-1); that score is quadratic in the start, so its mean is exact from 2d
// points shift +- c_j (c_j the columns of a factor of S^-1) and the centre.
arma::mat meanScore(const OUparam& p, const std::vector<OUparam>& records,
                    const std::vector<arma::uword>& dirs, const std::vector<seriesPoint>& points,
                    const arma::vec& shift, const arma::mat& C, PointMonitor& monitor) {
  const std::size_t d = dirs.size();
  std::vector<std::pair<arma::vec, double>> at;
  if (d == 0) at.emplace_back(shift, 1.0);
  if (d > 1) at.emplace_back(shift, 1.0 - static_cast<double>(d));
  for (std::size_t j = 0; j < d; ++j) {
    at.emplace_back(shift + C.col(j), 0.5);
    at.emplace_back(shift - C.col(j), 0.5);
  }
  const std::vector<OUparam> none;
  adjointWorkspace work;
  arma::mat score(records.size(), 1, arma::fill::zeros);
  for (const auto& point : at) {
    const OUparam moved = movedStart(p, dirs, point.first);  // the filter keeps a reference
    OUprocess forward(moved, none, none, false, false);
    forward.logTo(forward.tape(), true);
    walkSeries(forward, points, monitor);
    score += point.second * adjointScore(forward, records, work);
  }
  return score;
}

// Histories at the start `at`, the smoothed means being affine in it; the variances add the
// start's own uncertainty, M S^-1 M' with M the smoothed means' sensitivity to it.
void diffuseHistories(const OUparam& at, const std::vector<arma::uword>& dirs,
                      const std::vector<seriesPoint>& points, const arma::mat& Sinv,
                      const arma::cube& means, const arma::cube& covs, PointMonitor& monitor,
                      SeriesResult& result) {
  const std::size_t d = dirs.size();
  const arma::uword nRecords = means.n_slices, rows = means.n_rows;
  arma::cube M(rows, d, nRecords);
  for (std::size_t j = 0; j < d; ++j) {
    arma::cube mj, cj;
    smoothFrom(movedStart(at, dirs, unitVector(d, j)), points, monitor, mj, cj, nullptr);
    for (arma::uword t = 0; t < nRecords; ++t)
      M.slice(t).col(j) = mj.slice(t).col(0) - means.slice(t).col(0);
  }
  result.first.set_size(nRecords, rows);
  result.second.set_size(nRecords, rows);
  for (arma::uword t = 0; t < nRecords; ++t) {
    arma::mat V = covs.slice(t);
    if (d > 0) V += M.slice(t) * Sinv * M.slice(t).t();
    result.first.row(t) = means.slice(t).col(0).t();
    result.second.row(t) = arma::sqrt(arma::clamp(arma::diagvec(V), 0.0, arma::datum::inf)).t();
  }
}

void requireFinite(const arma::mat& derivatives) {
  if (!derivatives.is_finite())
    throw std::runtime_error("the derivatives of the log-likelihood are not finite");
}

}  // namespace

void OUsuper::estimateDiffuseSeries(const PassSetup& setup, unsigned s, SeriesResult& result,
                                    PointMonitor& monitor) const {
  const std::vector<seriesPoint>& points = data[s];
  OUparam p = setup.p;
  const seriesStart start = pinExactStarts(p, points);
  const std::vector<arma::uword>& dirs = start.free;
  const std::size_t d = dirs.size();
  const directionPass directions(p, dirs);

  OUprocess process(p, directions.first, directions.pairs, false, false);
  diffuseRows diffuseObs(d, &valueLogScale);
  std::vector<diffuseRows::observedRow> observed;
  if (setup.perObsScore && setup.derivatives()) diffuseObs.recordRows(&observed);
  process.logTo(diffuseObs, true);
  pendingStarts pending;
  filterSeries(process, points, monitor, result.pointsReached, pending);
  // log p(rest | diffuse observations); a pinned start's observation is diffuse with F = 1
  double logLik = diffuseObs.correction() + diffuseObs.units();
  for (const auto& pin : start.pinned) logLik += diffuseObs.unitOf(*pin.second);
  double atExpansion = process.logLik();  // l at the point the quadratic is expanded from
  arma::vec shift(d, arma::fill::zeros);  // the start that maximises the quadratic
  arma::mat Sinv, C;  // the start's posterior covariance and its lower Cholesky factor
  if (d > 0) {
    const arma::vec g = process.score().col(0);
    const arma::mat S = arma::symmatu(-process.hessian());
    arma::mat R;
    if (!arma::chol(R, S) || diffuseObs.rank() < d)
      throw std::runtime_error("the observations do not identify the diffuse start");
    // S^-1 g = R^-1 w with w = R'^-1 g
    const auto step = [&R](const arma::vec& gradient, arma::vec& w) {
      w = arma::solve(arma::trimatl(R.t()), gradient);
      return arma::vec(arma::solve(arma::trimatu(R), w));
    };
    arma::vec w;
    shift = step(g, w);
    Sinv = arma::inv_sympd(S);
    C = arma::chol(Sinv, "lower");
    // l(0) and g' S^-1 g / 2 cancel where the expansion point lies far from the start's mode
    // (a walk's start at theta = 0 beside data in the thousands): the quadratic is then
    // expanded again at the mode, where g vanishes; S and the correction do not depend on it.
    if (0.5 * arma::dot(w, w) > kRecentre) {
      const OUparam centred = movedStart(p, dirs, shift);
      OUprocess again(centred, directions.first, directions.pairs, false, false);
      walkSeries(again, points, monitor);
      atExpansion = again.logLik();
      const arma::vec g2 = again.score().col(0);
      shift += step(g2, w);
    }
    logLik += 0.5 * arma::dot(w, w) - arma::sum(arma::log(R.diag())) + 0.5 * d * kLog2Pi;
  }
  logLik += atExpansion;
  result.logLik = logLik;
  if (std::isnan(logLik)) throw std::runtime_error("the log-likelihood is not a number");
  if (setup.wantHessian) {
    result.first.set_size(0, 0);
    diffuseHessian(p, setup, points, start, shift, C, monitor, result.first, result.second);
    rowCorrectionDerivatives(p, setup, dirs, points, monitor, result.first, &result.second);
    return;
  }
  if (setup.derivatives() && setup.perObsScore) {
    diffusePerObsScores(p, setup, points, start, shift, C, observed, monitor, result.first);
    requireFinite(result.first);
    return;
  }
  if (setup.derivatives()) {
    arma::mat score = meanScore(p, seriesRecords(p, setup, start), dirs, points, shift, C, monitor);
    rowCorrectionDerivatives(p, setup, dirs, points, monitor, score, nullptr);
    requireFinite(score);
    result.first = score;
    return;
  }
  if (!hasOutputTimes && setup.innovations == nullptr) return;

  // Histories and innovations at the most likely start.
  const OUparam at = movedStart(p, dirs, shift);
  arma::cube means, covs;
  smoothFrom(at, points, monitor, means, covs, setup.innovations);
  if (hasOutputTimes) diffuseHistories(at, dirs, points, Sinv, means, covs, monitor, result);
}
