// The exact diffuse start, as a quadratic in the start (see diffuseStart.h). One filter per
// series carries the diffuse directions as first-derivative records that move the start alone:
// the covariances do not depend on the start, so those records hold the mean's sensitivity to
// it, the score is g and the Hessian -S (their pair records are zero), and the innovations'
// derivatives along them give the diffuse observations. Kept apart from the filter's
// operations, which see an ordinary start at a point.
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
// Beyond this quadratic term (nats) the value is taken again at the start's mode.
const double kRecentre = 100.0;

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

// The diffuse observations of a series, as the filter meets them: the innovation's derivative r
// along the free diffuse directions (the mean's sensitivity to the start less combinations of
// earlier rows) has a part orthogonal to the earlier diffuse rows, of squared norm F (the exact
// initial filter's F_inf); the observation is diffuse when F is positive relative to |r|^2.
// Conditioning on them turns the flat integral into log p(rest | diffuse) = flat + sum log F / 2.
class diffuseRows : public filterLog {
 public:
  diffuseRows(std::size_t d, const arma::vec* logScale)
      : mQ(d, d, arma::fill::zeros), mLogScale(logScale) {}

  void observation(const observationEvent& e) override {
    const std::size_t d = mQ.n_cols;
    if (mRows != nullptr) {
      observedRow row;
      row.v = e.v;
      row.S = e.degenerate ? 1.0 : e.S;  // a degenerate one enters as a unit-variance penalty
      row.r.zeros(d);
      if (e.dv != nullptr && e.dv->size() == d)
        for (std::size_t j = 0; j < d; ++j) row.r(j) = (*e.dv)[j];
      row.completes = false;
      mRows->push_back(std::move(row));
    }
    if (mRank == d || e.dv == nullptr || e.dv->size() != d) return;
    arma::vec r(d);
    for (std::size_t j = 0; j < d; ++j) r(j) = (*e.dv)[j];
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

  // Every observation's innovation v, variance S and derivative r along the directions, in the
  // order of the filter's per-observation score columns; `completes`: the diffuse one that
  // brings the rank to d.
  struct observedRow {
    double v = 0.0, S = 1.0;
    arma::vec r;
    bool completes = false;
  };
  void recordRows(std::vector<observedRow>* rows) { mRows = rows; }

  // The log of the values' unit of an observation's variable (0 without units).
  double unitOf(const seriesPoint& point) const {
    if (mLogScale == nullptr || mLogScale->n_elem == 0) return 0.0;
    return (*mLogScale)(static_cast<arma::uword>(point.variable));
  }

  std::size_t rank() const { return mRank; }
  double correction() const { return 0.5 * mLogF; }
  double units() const { return mUnits; }

 private:
  static constexpr double kRankTolerance = 1e-9;
  arma::mat mQ;  // orthonormal basis of the diffuse rows, in its first mRank columns
  std::size_t mRank = 0;
  double mLogF = 0.0;
  double mUnits = 0.0;
  const arma::vec* mLogScale;
  std::vector<observedRow>* mRows = nullptr;
};

// One pass with a record per free diffuse direction: the value process, its rows logged.
struct directionPass {
  std::vector<OUparam> first;
  std::vector<OUparam> pairs;
  directionPass(const OUparam& p, const std::vector<arma::uword>& dirs) {
    const OUparam zero = zeroRecord(p);
    first.assign(dirs.size(), zero);
    for (std::size_t j = 0; j < dirs.size(); ++j) first[j].start(dirs[j]) = 1.0;
    pairs.assign(dirs.size() * (dirs.size() + 1) / 2, zero);
  }
};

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
  process.smoother().smoothBackward(times, means, covs);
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
    g = forward.score();
    H = forward.hessian();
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

// The conditioning term depends on the parameters only through the diffuse rows: the drift
// among the diffuse components (the stationary block does not reach them: it never drifts
// towards them) and their loadings. These are the records that move either.
std::vector<std::size_t> rowMovers(const OUparam& p, const std::vector<OUparam>& dParams) {
  std::vector<std::size_t> out;
  const arma::uvec& D = p.diffuse;
  for (std::size_t i = 0; i < dParams.size(); ++i) {
    const OUparam& R = dParams[i];
    bool moves = arma::any(arma::vectorise(R.drift.submat(D, D)) != 0.0);
    if (p.hasLoadings() && R.loadings.n_elem > 0)
      moves = moves || arma::any(arma::vectorise(R.loadings.cols(D)) != 0.0);
    if (moves) out.push_back(i);
  }
  return out;
}

// The conditioning term, sum log F / 2, of a series with the parameters moved by u along the
// movers (to second order in the parameters' map when its pair records are there).
double rowCorrectionAt(const OUparam& p, const PassSetup& setup,
                       const std::vector<std::size_t>& movers, const arma::vec& u,
                       const std::vector<arma::uword>& dirs,
                       const std::vector<seriesPoint>& points, PointMonitor& monitor) {
  OUparam q = p;
  const std::size_t P = setup.dParams.size();
  const auto move = [&q, &p](const OUparam& R, double w) {
    q.drift += w * R.drift;
    if (p.hasLoadings() && R.loadings.n_elem > 0) q.loadings += w * R.loadings;
  };
  for (std::size_t a = 0; a < movers.size(); ++a) move(setup.dParams[movers[a]], u(a));
  if (!setup.ddParams.empty()) {
    for (std::size_t a = 0; a < movers.size(); ++a) {
      for (std::size_t b = a; b < movers.size(); ++b) {
        const std::size_t i = movers[a], j = movers[b];
        const std::size_t c = i * P - i * (i - 1) / 2 + (j - i);  // pairs (i, j), i <= j
        move(setup.ddParams[c], (a == b ? 0.5 : 1.0) * u(a) * u(b));
      }
    }
  }
  const directionPass records(q, dirs);
  OUprocess process(q, records.first, records.pairs, false, false);
  diffuseRows rows(dirs.size(), nullptr);
  process.logTo(rows, true);
  walkSeries(process, points, monitor);
  if (rows.rank() < dirs.size())
    throw std::runtime_error("the observations do not identify the diffuse start");
  return rows.correction();
}

// Gradient and Hessian of the conditioning term along the movers, by central differences with
// one Richardson step (errors O(h^4)): the term is a log-determinant of the diffuse rows, a few
// cheap passes with d records each; without movers it is a constant.
void rowCorrectionDerivatives(const OUparam& p, const PassSetup& setup,
                              const std::vector<arma::uword>& dirs,
                              const std::vector<seriesPoint>& points, PointMonitor& monitor,
                              arma::mat& score, arma::mat* hessian) {
  const std::vector<std::size_t> movers = rowMovers(p, setup.dParams);
  const std::size_t m = movers.size();
  if (m == 0) return;
  const auto at = [&](const arma::vec& u) {
    return rowCorrectionAt(p, setup, movers, u, dirs, points, monitor);
  };
  const auto richardson = [](double coarse, double fine) { return (4.0 * fine - coarse) / 3.0; };
  const double hg = 1e-3, hh = 1e-2;
  const double c0 = hessian ? at(arma::zeros(m)) : 0.0;
  for (std::size_t a = 0; a < m; ++a) {
    const auto along = [&](double h) {
      arma::vec e(m, arma::fill::zeros);
      e(a) = h;
      return std::make_pair(at(e), at(-e));
    };
    const auto slope = [&](double h) {
      const auto pm = along(h);
      return (pm.first - pm.second) / (2.0 * h);
    };
    score(movers[a], 0) += richardson(slope(hg), slope(hg / 2));
    if (!hessian) continue;
    const auto curve = [&](double h) {
      const auto pm = along(h);
      return (pm.first - 2.0 * c0 + pm.second) / (h * h);
    };
    (*hessian)(movers[a], movers[a]) += richardson(curve(hh), curve(hh / 2));
    for (std::size_t b = a + 1; b < m; ++b) {
      const auto cross = [&](double h) {
        double sum = 0.0;
        for (double sa : {1.0, -1.0}) {
          for (double sb : {1.0, -1.0}) {
            arma::vec e(m, arma::fill::zeros);
            e(a) = sa * h;
            e(b) = sb * h;
            sum += sa * sb * at(e);
          }
        }
        return sum / (4.0 * h * h);
      };
      const double hab = richardson(cross(hh), cross(hh / 2));
      (*hessian)(movers[a], movers[b]) += hab;
      (*hessian)(movers[b], movers[a]) += hab;
    }
  }
}

// Per-observation scores, the terms of log p(rest | diffuse) = sum over t of log p(y_t | y_<t):
// d/dp log p(y_t | y_<t) = E_t[Q_t] - E_(t-1)[Q_(t-1)], Q_t the summed score of the observations
// up to t at a given start and E_t the mean under the start's posterior given them. Before the
// observation that completes the diffuse rows that posterior is improper: the observations up
// to it share one term, E_T[Q_T] plus the conditioning term's derivative, given to that one
// (nothing when they are all diffuse, as at regular times). Each observation's score at a given
// start is quadratic in it, so its coefficients come exactly from passes at 1 + d (d + 3) / 2
// points of the start (c_j = the columns of a factor C of S^-1), and the posterior means from
// the rows of the direction pass.
void diffusePerObsScores(const OUparam& p, const PassSetup& setup,
                         const std::vector<seriesPoint>& points, const seriesStart& start,
                         const arma::vec& shift, const arma::mat& Sinv,
                         const std::vector<diffuseRows::observedRow>& rows, PointMonitor& monitor,
                         arma::mat& out) {
  const std::size_t d = start.free.size();
  const std::vector<OUparam> records = seriesRecords(p, setup.dParams, start);
  const std::vector<OUparam> none;
  const arma::mat C = d > 0 ? arma::mat(arma::chol(Sinv, "lower")) : arma::mat();
  const auto scoresAt = [&](const arma::vec& u) {
    const OUparam q = movedStart(p, start.free, d > 0 ? arma::vec(shift + C * u) : shift);
    OUprocess forward(q, records, none, false, true);
    walkSeries(forward, points, monitor);
    return arma::mat(forward.score());
  };
  const arma::mat a = scoresAt(arma::zeros(d));  // P x n
  const std::size_t P = a.n_rows, n = a.n_cols;
  if (rows.size() != n) throw std::runtime_error("the observations of a diffuse pass disagree");
  arma::vec extra(P, arma::fill::zeros);
  rowCorrectionDerivatives(p, setup, start.free, points, monitor, extra, nullptr);
  out = a;
  if (d == 0) {
    if (n > 0) out.col(0) += extra;
    return;
  }
  // coefficients in u (start = shift + C u): q(u) = a + B u + u' G u / 2, per observation
  std::vector<arma::mat> B(d), up(d);
  arma::cube G(P * n, d, d, arma::fill::zeros);
  for (std::size_t j = 0; j < d; ++j) {
    arma::vec e(d, arma::fill::zeros);
    e(j) = 1.0;
    up[j] = scoresAt(e);
    const arma::mat down = scoresAt(-e);
    B[j] = 0.5 * (up[j] - down);
    G.slice(j).col(j) = arma::vectorise(up[j] + down - 2.0 * a);
  }
  for (std::size_t j = 0; j < d; ++j)
    for (std::size_t k = j + 1; k < d; ++k) {
      arma::vec e(d, arma::fill::zeros);
      e(j) = e(k) = 1.0;
      const arma::vec Gjk = arma::vectorise(scoresAt(e) - up[j] - up[k] + a);
      G.slice(k).col(j) = Gjk;
      G.slice(j).col(k) = Gjk;
    }
  // the start's posterior after each observation, in u: precision C' W C with W = sum r r' / S,
  // mean C^-1 (m - shift) with m = -W^-1 sum r v / S (the start that fits the rows so far)
  const arma::mat Cinv = arma::inv(arma::trimatl(C));
  arma::mat W(d, d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec sumA(P, arma::fill::zeros);
  arma::mat sumB(P, d, arma::fill::zeros);
  arma::cube sumG(P, d, d, arma::fill::zeros);
  bool proper = false;
  arma::vec previous(P, arma::fill::zeros);
  for (std::size_t t = 0; t < n; ++t) {
    const auto& row = rows[t];
    W += row.r * row.r.t() / row.S;
    b += row.r * (row.v / row.S);
    sumA += a.col(t);
    for (std::size_t j = 0; j < d; ++j) sumB.col(j) += B[j].col(t);
    for (std::size_t j = 0; j < d; ++j)
      for (std::size_t k = 0; k < d; ++k)
        sumG.slice(k).col(j) += G.slice(k).col(j).rows(t * P, t * P + P - 1);
    proper = proper || row.completes;
    if (!proper) {
      out.col(t).zeros();
      continue;
    }
    arma::mat V;
    if (!arma::inv_sympd(V, arma::symmatu(W)))
      throw std::runtime_error("the observations do not identify the diffuse start");
    const arma::vec mu = Cinv * (-V * b - shift);
    const arma::mat Su = Cinv * V * Cinv.t();
    arma::vec mean = sumA + sumB * mu;
    for (std::size_t j = 0; j < d; ++j)
      for (std::size_t k = 0; k < d; ++k)
        mean += 0.5 * sumG.slice(k).col(j) * (mu(j) * mu(k) + Su(j, k));
    out.col(t) = mean - previous;
    if (row.completes) out.col(t) += extra;
    previous = mean;
  }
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
  arma::mat Sinv;
  if (d > 0) {
    const arma::vec g = process.score().col(0);
    const arma::mat S = arma::symmatu(-process.hessian());
    arma::mat R;
    if (!arma::chol(R, S) || diffuseObs.rank() < d)
      throw std::runtime_error("the observations do not identify the diffuse start");
    arma::vec w = arma::solve(arma::trimatl(R.t()), g);
    shift = arma::solve(arma::trimatu(R), w);
    Sinv = arma::inv_sympd(S);
    // l(0) and g' S^-1 g / 2 cancel where the expansion point lies far from the start's mode
    // (a walk's start at theta = 0 beside data in the thousands): the quadratic is then
    // expanded again at the mode, where g vanishes; S and the correction do not depend on it.
    if (0.5 * arma::dot(w, w) > kRecentre) {
      const OUparam centred = movedStart(p, dirs, shift);
      OUprocess again(centred, directions.first, directions.pairs, false, false);
      walkSeries(again, points, monitor);
      atExpansion = again.logLik();
      const arma::vec g2 = again.score().col(0);
      w = arma::solve(arma::trimatl(R.t()), g2);
      shift += arma::solve(arma::trimatu(R), w);
    }
    logLik += 0.5 * arma::dot(w, w) - arma::sum(arma::log(R.diag())) + 0.5 * d * kLog2Pi;
  }
  logLik += atExpansion;
  result.logLik = logLik;
  if (std::isnan(logLik)) throw std::runtime_error("the log-likelihood is not a number");
  if (setup.wantHessian) {
    result.first.set_size(0, 0);
    diffuseHessian(p, setup, points, start, shift, Sinv, monitor, result.first, result.second);
    rowCorrectionDerivatives(p, setup, dirs, points, monitor, result.first, &result.second);
    return;
  }
  if (setup.derivatives() && setup.perObsScore) {
    diffusePerObsScores(p, setup, points, start, shift, Sinv, observed, monitor, result.first);
    if (!result.first.is_finite())
      throw std::runtime_error("the derivatives of the log-likelihood are not finite");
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
      forward.logTo(forward.tape(), true);
      walkSeries(forward, points, monitor);
      score += point.second * adjointScore(forward, records, work);
    }
    rowCorrectionDerivatives(p, setup, dirs, points, monitor, score, nullptr);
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
