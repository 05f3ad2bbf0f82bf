// The exact diffuse start, as a quadratic in the start (see diffuseStart.h). One filter per
// series carries the diffuse directions as first-derivative records that move the start alone:
// the covariances do not depend on the start, so those records hold the mean's sensitivity to
// it, the score is g and the Hessian -S (their pair records are zero). Kept apart from the
// filter's operations, which see an ordinary start at a point.
#include "diffuseStart.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "../common/MatrixOps.h"
#include "../filter/OUprocess.h"
#include "../filter/adjointScore.h"
#include "../filter/observationTerms.h"
#include "../filter/seriesWalk.h"
#include "OUsuper.h"
#include "seriesPass.h"

namespace {

const double kLog2Pi = 1.8378770664093456;

// A record that moves nothing: every member zero in the shape of the value record's.
OUparam zeroRecord(const OUparam& p) {
  OUparam z = p;
  for (arma::mat* m : {&z.start, &z.theta, &z.groupOffset, &z.drift, &z.diffusion,
                       &z.extraVarAdd, &z.extraVarMult, &z.extraVarPow, &z.beta, &z.loadings,
                       &z.levelCov})
    m->zeros();
  z.diffuse.reset();
  z.startShift.reset();
  z.startCov.reset();
  z.hasStart = true;
  z.start.zeros(p.theta.n_rows, 1);
  return z;
}

// X with A X + X A' = B on a block of the state (A the block's drift).
bool solveBlockLyapunov(const arma::mat& A, const arma::mat& B, arma::mat& X) {
  const arma::mat I = arma::eye(A.n_rows, A.n_rows);
  arma::vec v;
  if (!arma::solve(v, arma::kron(A, I) + arma::kron(I, A), arma::vectorise(B))) return false;
  X = velmora::unvec(v, A.n_rows);
  return true;
}

// A series' diffuse components: those left free and those an exact instant at the first time
// fixes (with that observation).
struct seriesStart {
  std::vector<arma::uword> free;
  std::vector<std::pair<arma::uword, const seriesPoint*>> pinned;
};

// Such an observation of a diffuse component is its start (a point mass of the flat prior,
// contributing no density): its deviation goes into the start of p.
seriesStart pinExactStarts(OUparam& p, const std::vector<seriesPoint>& points) {
  std::vector<bool> open(p.theta.n_rows, false);
  for (arma::uword k : p.diffuse) open[k] = true;
  seriesStart out;
  if (!points.empty() && !p.hasLoadings() && !p.hasLevels()) {
    const double t0 = points.front().minFutureStart;
    observationTerms terms;
    for (const seriesPoint& point : points) {
      if (point.endTime > t0) break;
      if (point.type != pointKind::observation || point.startTime < point.endTime) continue;
      const arma::uword k = static_cast<arma::uword>(point.variable);
      if (!open[k]) continue;
      terms.assignValue(p, point);
      if (terms.R > 0) continue;
      p.startShift(k) = terms.a;
      open[k] = false;
      out.pinned.emplace_back(k, &point);
    }
  }
  for (arma::uword k : p.diffuse)
    if (open[k]) out.free.push_back(k);
  return out;
}

// The components that start stationary beside the diffuse ones.
arma::uvec stationaryBlock(const OUparam& p) {
  arma::uvec isDiffuse(p.theta.n_rows, arma::fill::zeros);
  isDiffuse.elem(p.diffuse).ones();
  return arma::find(isDiffuse == 0);
}

// The derivative records of one series: a start that an exact observation fixes moves with the
// observation's mean (da / dp), and the stationary block's covariance with the drift and
// diffusion (A dV + dV A' = dSigma - dA V - V dA' on the block).
std::vector<OUparam> seriesRecords(const OUparam& p, const std::vector<OUparam>& dParams,
                                   const seriesStart& start) {
  std::vector<OUparam> records = dParams;
  observationTerms terms;
  for (const auto& pin : start.pinned) {
    terms.assign(p, dParams, nullptr, *pin.second);
    for (std::size_t i = 0; i < records.size(); ++i)
      records[i].start(pin.first) = records[i].theta(pin.first, 0) + terms.dInnov[i];
  }
  const arma::uvec S = stationaryBlock(p);
  if (S.n_elem == 0) return records;
  const arma::mat A = p.drift.submat(S, S);
  const arma::mat V = p.startCov.submat(S, S);
  for (OUparam& D : records) {
    const arma::mat dA = D.drift.submat(S, S);
    arma::mat dV;
    if (!solveBlockLyapunov(A, D.diffusion.submat(S, S) - dA * V - V * dA.t(), dV))
      throw std::runtime_error("the stationary block's covariance has no derivative");
    D.startCov.zeros(p.theta.n_rows, p.theta.n_rows);
    D.startCov.submat(S, S) = dV;
  }
  return records;
}

// The pair records alike: second derivatives of a fixed start's mean and of the stationary
// block's covariance (A ddV + ddV A' = ddSigma - ddA V - V ddA' - dA_i dV_j - dV_j dA_i' - dA_j
// dV_i - dV_i dA_j').
std::vector<OUparam> seriesPairRecords(const OUparam& p, const std::vector<OUparam>& dParams,
                                       const std::vector<OUparam>& ddParams,
                                       const std::vector<OUparam>& records,
                                       const seriesStart& start) {
  std::vector<OUparam> pairs = ddParams;
  const std::size_t P = dParams.size();
  observationTerms terms;
  for (const auto& pin : start.pinned) {
    terms.assign(p, dParams, &ddParams, *pin.second);
    for (std::size_t c = 0; c < pairs.size(); ++c)
      pairs[c].start(pin.first) = pairs[c].theta(pin.first, 0) + terms.ddInnov[c];
  }
  const arma::uvec S = stationaryBlock(p);
  if (S.n_elem == 0) return pairs;
  const arma::mat A = p.drift.submat(S, S);
  const arma::mat V = p.startCov.submat(S, S);
  std::size_t c = 0;
  for (std::size_t i = 0; i < P; ++i) {
    const arma::mat dAi = records[i].drift.submat(S, S);
    const arma::mat dVi = records[i].startCov.submat(S, S);
    for (std::size_t j = i; j < P; ++j, ++c) {
      const arma::mat dAj = records[j].drift.submat(S, S);
      const arma::mat dVj = records[j].startCov.submat(S, S);
      const arma::mat ddA = pairs[c].drift.submat(S, S);
      const arma::mat rhs = pairs[c].diffusion.submat(S, S) - ddA * V - V * ddA.t() -
                            dAi * dVj - dVj * dAi.t() - dAj * dVi - dVi * dAj.t();
      arma::mat ddV;
      if (!solveBlockLyapunov(A, rhs, ddV))
        throw std::runtime_error("the stationary block's covariance has no derivative");
      pairs[c].startCov.zeros(p.theta.n_rows, p.theta.n_rows);
      pairs[c].startCov.submat(S, S) = ddV;
    }
  }
  return pairs;
}

// p with the free diffuse components' start moved by delta.
OUparam movedStart(const OUparam& p, const std::vector<arma::uword>& free, const arma::vec& delta) {
  OUparam q = p;
  for (std::size_t j = 0; j < free.size(); ++j) q.startShift(free[j]) += delta(j);
  return q;
}

// The series' points through the filter.
void walkSeries(OUprocess& process, const std::vector<seriesPoint>& points, PointMonitor& monitor) {
  pendingStarts pending;
  std::size_t reached = 0;
  filterSeries(process, points, monitor, reached, pending);
}

// The smoothed records of a plain pass from the start of p (and its innovations).
void smoothFrom(const OUparam& p, const std::vector<seriesPoint>& points, PointMonitor& monitor,
                arma::cube& means, arma::cube& covs, std::vector<innovationRecord>* innovations) {
  const std::vector<OUparam> none;
  OUprocess process(p, none, none, true, false);
  process.recordInnovations(innovations);
  walkSeries(process, points, monitor);
  std::vector<double> times;
  process.mSmoother.smoothBackward(times, means, covs);
}

}  // namespace

bool applyStartKinds(OUparam& p, const arma::uvec& kind) {
  const arma::uword n = p.theta.n_rows;
  if (kind.n_elem != n) throw std::invalid_argument("the start kinds need one entry per component");
  const arma::uvec D = arma::find(kind == kStartDiffuse);
  const arma::uvec S = arma::find(kind == kStartStationary);
  p.hasStart = true;
  p.diffuse = D;
  p.startShift.zeros(n);
  p.startCov.zeros(n, n);
  if (S.n_elem == 0) return true;
  const arma::mat& A = p.drift;
  // The stationary block evolves on its own, so its distribution is its stationary one.
  if (D.n_elem > 0 && arma::any(arma::vectorise(A.submat(S, D)) != 0.0)) return false;
  const arma::mat Ass = A.submat(S, S);
  const arma::cx_vec ev = arma::eig_gen(Ass);
  if (arma::any(arma::real(ev) <= 0.0)) return false;
  arma::mat V;
  if (!solveBlockLyapunov(Ass, p.diffusion.submat(S, S), V)) return false;
  p.startCov.submat(S, S) = V;
  return true;
}

namespace {

// Score and Hessian of the integral: with Q the log-likelihood at a given start and the start's
// posterior N(shift, C C'), the score is E[dQ] and the Hessian E[d2Q] + Cov(dQ). dQ and d2Q are
// quadratic in the start: at u (start = shift + C u) dQ = a + B u + u' G u / 2, so E from the
// points 0 and +-e_j, Cov(dQ) = B B' + tr(G_i G_l) / 2 with G from the points e_j + e_k too.
void diffuseHessian(const OUparam& p, const PassSetup& setup,
                    const std::vector<seriesPoint>& points, const seriesStart& start,
                    const arma::vec& shift, const arma::mat& Sinv, PointMonitor& monitor,
                    arma::mat& score, arma::mat& hessian) {
  const std::size_t d = start.free.size();
  const std::vector<OUparam> records = seriesRecords(p, setup.dParams, start);
  const std::vector<OUparam> pairs =
      seriesPairRecords(p, setup.dParams, setup.ddParams, records, start);
  const arma::mat C = d > 0 ? arma::mat(arma::chol(Sinv, "lower")) : arma::mat();
  const auto passAt = [&](const arma::vec& u, arma::mat& g, arma::mat& H) {
    const OUparam q = movedStart(p, start.free, d > 0 ? arma::vec(shift + C * u) : shift);
    OUprocess forward(q, records, pairs, false, false);
    walkSeries(forward, points, monitor);
    g = forward.mScore;
    H = forward.mHessian;
  };
  arma::mat g0, H0;
  passAt(arma::zeros(d), g0, H0);
  score = g0;
  hessian = H0;
  if (d == 0) return;
  std::vector<arma::mat> up(d), down(d);
  arma::mat Hu, Hd;
  score *= 1.0 - static_cast<double>(d);
  hessian *= 1.0 - static_cast<double>(d);
  for (std::size_t j = 0; j < d; ++j) {
    arma::vec e(d, arma::fill::zeros);
    e(j) = 1.0;
    passAt(e, up[j], Hu);
    passAt(-e, down[j], Hd);
    score += 0.5 * (up[j] + down[j]);
    hessian += 0.5 * (Hu + Hd);
  }
  arma::mat cov(g0.n_rows, g0.n_rows, arma::fill::zeros);
  for (std::size_t j = 0; j < d; ++j) {
    const arma::vec B = 0.5 * (up[j] - down[j]);
    const arma::vec Gjj = up[j] + down[j] - 2.0 * g0;
    cov += B * B.t() + 0.5 * Gjj * Gjj.t();
    for (std::size_t k = j + 1; k < d; ++k) {
      arma::vec e(d, arma::fill::zeros);
      e(j) = 1.0;
      e(k) = 1.0;
      arma::mat gjk, Hjk;
      passAt(e, gjk, Hjk);
      const arma::vec Gjk = gjk - up[j] - up[k] + g0;
      cov += Gjk * Gjk.t();  // G_jk and G_kj
    }
  }
  hessian += cov;
}

}  // namespace

void OUsuper::estimateDiffuseSeries(const PassSetup& setup, unsigned s, SeriesResult& result,
                                    PointMonitor& monitor) const {
  const std::vector<seriesPoint>& points = data[s];
  OUparam p = setup.p;
  const seriesStart start = pinExactStarts(p, points);
  const std::vector<arma::uword>& dirs = start.free;
  const std::size_t d = dirs.size();
  const OUparam zero = zeroRecord(p);
  std::vector<OUparam> first(d, zero);
  for (std::size_t j = 0; j < d; ++j) first[j].start(dirs[j]) = 1.0;
  const std::vector<OUparam> pairs(d * (d + 1) / 2, zero);

  OUprocess process(p, first, pairs, false, false);
  pendingStarts pending;
  filterSeries(process, points, monitor, result.pointsReached, pending);
  double logLik = process.mLogLik;
  arma::vec shift(d, arma::fill::zeros);  // the start that maximises the quadratic
  arma::mat Sinv;
  if (d > 0) {
    const arma::vec g = process.mScore.col(0);
    const arma::mat S = arma::symmatu(-process.mHessian);
    arma::mat R;
    if (!arma::chol(R, S))
      throw std::runtime_error("the observations do not identify the diffuse start");
    const arma::vec w = arma::solve(arma::trimatl(R.t()), g);
    logLik += 0.5 * arma::dot(w, w) - arma::sum(arma::log(R.diag())) + 0.5 * d * kLog2Pi;
    shift = arma::solve(arma::trimatu(R), w);
    Sinv = arma::inv_sympd(S);
  }
  result.logLik = logLik;
  if (std::isnan(logLik)) throw std::runtime_error("the log-likelihood is not a number");
  if (setup.wantHessian) {
    result.first.set_size(0, 0);
    diffuseHessian(p, setup, points, start, shift, Sinv, monitor, result.first, result.second);
    return;
  }
  if (setup.derivatives()) {
    // The score of the integral is the mean of the score at a given start under the start's
    // posterior N(shift, S^-1); that score is quadratic in the start, so its mean is exact
    // from 2d points shift +- c_j (c_j the columns of a factor of S^-1) and the centre.
    const std::vector<OUparam> records = seriesRecords(p, setup.dParams, start);
    std::vector<std::pair<arma::vec, double>> at;
    if (d == 0) at.emplace_back(shift, 1.0);
    if (d > 1) at.emplace_back(shift, 1.0 - static_cast<double>(d));
    if (d > 0) {
      const arma::mat C = arma::chol(Sinv, "lower");
      for (std::size_t j = 0; j < d; ++j) {
        at.emplace_back(shift + C.col(j), 0.5);
        at.emplace_back(shift - C.col(j), 0.5);
      }
    }
    const std::vector<OUparam> none;
    adjointWorkspace work;
    arma::mat score(records.size(), 1, arma::fill::zeros);
    for (const auto& point : at) {
      OUprocess forward(movedStart(p, dirs, point.first), none, none, false, false);
      forward.logTo(forward.mTape, true);
      walkSeries(forward, points, monitor);
      score += point.second * adjointScore(forward, records, work);
    }
    if (!score.is_finite())
      throw std::runtime_error("the derivatives of the log-likelihood are not finite");
    result.first = score;
    return;
  }
  if (!hasOutputTimes && setup.innovations == nullptr) return;

  // Histories and innovations at the most likely start, the smoothed means being affine in it;
  // the variances add the start's own uncertainty, M S^-1 M' with M the smoothed means'
  // sensitivity to it.
  const OUparam at = movedStart(p, dirs, shift);
  arma::cube means, covs;
  smoothFrom(at, points, monitor, means, covs, setup.innovations);
  if (!hasOutputTimes) return;
  const arma::uword nRecords = means.n_slices, rows = means.n_rows;
  arma::cube M(rows, d, nRecords);
  for (std::size_t j = 0; j < d; ++j) {
    arma::vec e(d, arma::fill::zeros);
    e(j) = 1.0;
    arma::cube mj, cj;
    smoothFrom(movedStart(at, dirs, e), points, monitor, mj, cj, nullptr);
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
