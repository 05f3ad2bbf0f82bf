// The exact diffuse start, as a quadratic in the start (see diffuseStart.h): the start kinds, a
// series' start and its records. One filter per series carries the diffuse directions as
// first-derivative records that move the start alone: the covariances do not depend on the
// start, so those records hold the mean's sensitivity to it, the score is g and the Hessian -S
// (their pair records are zero), and the innovations' derivatives along them give the diffuse
// observations. Kept apart from the filter's operations, which see an ordinary start at a point.
#include "diffuseStart.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "../common/MatrixOps.h"
#include "../filter/OUprocess.h"
#include "../filter/observationTerms.h"
#include "../filter/seriesWalk.h"
#include "diffuseTerms.h"

namespace diffuse {

namespace {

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

// The components that start stationary beside the diffuse ones.
arma::uvec stationaryBlock(const OUparam& p) {
  arma::uvec isDiffuse(p.theta.n_rows, arma::fill::zeros);
  isDiffuse.elem(p.diffuse).ones();
  return arma::find(isDiffuse == 0);
}

// The stationary block's covariance derivative as the record's start covariance: the solution
// of A X + X A' = rhs on the block S, zero elsewhere.
void setBlockCov(OUparam& record, const arma::mat& A, const arma::mat& rhs, const arma::uvec& S,
                 arma::uword n) {
  arma::mat X;
  if (!solveBlockLyapunov(A, rhs, X))
    throw std::runtime_error("the stationary block's covariance has no derivative");
  record.startCov.zeros(n, n);
  record.startCov.submat(S, S) = X;
}

}  // namespace

directionPass::directionPass(const OUparam& p, const std::vector<arma::uword>& dirs) {
  const OUparam zero = zeroRecord(p);
  first.assign(dirs.size(), zero);
  for (std::size_t j = 0; j < dirs.size(); ++j) first[j].start(dirs[j]) = 1.0;
  pairs.assign(dirs.size() * (dirs.size() + 1) / 2, zero);
}

void diffuseRows::observation(const observationEvent& e) {
  const std::size_t d = mQ.n_cols;
  const bool along = e.dv != nullptr && e.dv->size() == d;
  arma::vec r(d, arma::fill::zeros);
  if (along)
    for (std::size_t j = 0; j < d; ++j) r(j) = (*e.dv)[j];
  // a degenerate one enters as a unit-variance penalty
  if (mRows != nullptr) mRows->push_back(observedRow{e.v, e.degenerate ? 1.0 : e.S, r, false});
  if (mRank == d || !along) return;
  const double norm2 = arma::dot(r, r);
  if (!(norm2 > 0)) return;
  arma::vec w = r;
  if (mRank > 0) {
    const arma::mat Q = mQ.head_cols(mRank);
    for (int pass = 0; pass < 2; ++pass) w -= Q * (Q.t() * w);  // twice: orthogonal to eps
  }
  const double f = arma::dot(w, w);
  if (!(f > kRankTolerance * kRankTolerance * norm2)) return;
  mQ.col(mRank++) = w / std::sqrt(f);
  mLogF += std::log(f);
  mUnits += unitOf(e.point);
  if (mRows != nullptr && mRank == d) mRows->back().completes = true;
}

double diffuseRows::unitOf(const seriesPoint& point) const {
  if (mLogScale == nullptr || mLogScale->n_elem == 0) return 0.0;
  return (*mLogScale)(static_cast<arma::uword>(point.variable));
}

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

std::vector<OUparam> seriesRecords(const OUparam& p, const PassSetup& setup,
                                   const seriesStart& start, std::vector<OUparam>* pairs) {
  std::vector<OUparam> records = setup.dParams;
  if (pairs != nullptr) *pairs = setup.ddParams;
  observationTerms terms;
  for (const auto& pin : start.pinned) {
    const arma::uword k = pin.first;
    terms.assign(p, setup.dParams, pairs != nullptr ? &setup.ddParams : nullptr, *pin.second);
    for (std::size_t i = 0; i < records.size(); ++i)
      records[i].start(k) = records[i].theta(k, 0) + terms.dInnov[i];
    if (pairs != nullptr)
      for (std::size_t c = 0; c < pairs->size(); ++c)
        (*pairs)[c].start(k) = (*pairs)[c].theta(k, 0) + terms.ddInnov[c];
  }
  const arma::uvec S = stationaryBlock(p);
  if (S.n_elem == 0) return records;
  const arma::mat A = p.drift.submat(S, S);
  const arma::mat V = p.startCov.submat(S, S);
  for (OUparam& D : records) {
    const arma::mat dA = D.drift.submat(S, S);
    setBlockCov(D, A, D.diffusion.submat(S, S) - dA * V - V * dA.t(), S, p.theta.n_rows);
  }
  if (pairs == nullptr) return records;
  // A ddV + ddV A' = ddSigma - ddA V - V ddA' - dA_i dV_j - dV_j dA_i' - dA_j dV_i - dV_i dA_j'
  const std::size_t P = records.size();
  std::size_t c = 0;
  for (std::size_t i = 0; i < P; ++i) {
    const arma::mat dAi = records[i].drift.submat(S, S);
    const arma::mat dVi = records[i].startCov.submat(S, S);
    for (std::size_t j = i; j < P; ++j, ++c) {
      OUparam& DD = (*pairs)[c];
      const arma::mat dAj = records[j].drift.submat(S, S);
      const arma::mat dVj = records[j].startCov.submat(S, S);
      const arma::mat ddA = DD.drift.submat(S, S);
      const arma::mat rhs = DD.diffusion.submat(S, S) - ddA * V - V * ddA.t() - dAi * dVj -
                            dVj * dAi.t() - dAj * dVi - dVi * dAj.t();
      setBlockCov(DD, A, rhs, S, p.theta.n_rows);
    }
  }
  return records;
}

OUparam movedStart(const OUparam& p, const std::vector<arma::uword>& free, const arma::vec& delta) {
  OUparam q = p;
  for (std::size_t j = 0; j < free.size(); ++j) q.startShift(free[j]) += delta(j);
  return q;
}

void walkSeries(OUprocess& process, const std::vector<seriesPoint>& points, PointMonitor& monitor) {
  pendingStarts pending;
  std::size_t reached = 0;
  filterSeries(process, points, monitor, reached, pending);
}

arma::vec unitVector(std::size_t d, std::size_t j) {
  arma::vec e(d, arma::fill::zeros);
  e(j) = 1.0;
  return e;
}

}  // namespace diffuse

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
  if (!diffuse::solveBlockLyapunov(Ass, p.diffusion.submat(S, S), V)) return false;
  p.startCov.submat(S, S) = V;
  return true;
}
