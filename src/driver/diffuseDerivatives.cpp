// The derivatives of a series with a diffuse start (see diffuseStart.h) beyond its gradient:
// the Hessian, the per-observation scores and the derivatives of the conditioning term, which
// the gradient adds too. The Hessian and the per-observation scores take the coefficients of
// the score as a quadratic in the start from forward passes at a few points of it.
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "../filter/OUprocess.h"
#include "diffuseTerms.h"

namespace diffuse {

namespace {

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

// A matrix-valued function of the start that is quadratic in it, in u (start = shift + C u):
// f(u) = a + sum_j B_j u_j + sum_jk G_jk u_j u_k / 2, its coefficients exact from f at 0, +-e_j
// and e_j + e_k (1 + d (d + 3) / 2 passes).
struct startQuadratic {
  arma::mat a;
  std::vector<arma::mat> B;  // j
  std::vector<arma::mat> G;  // j * d + k, symmetric

  startQuadratic() = default;
  template <class F>
  startQuadratic(std::size_t d, F&& at)
      : a(at(arma::vec(d, arma::fill::zeros))), B(d), G(d * d) {
    std::vector<arma::mat> up(d);
    for (std::size_t j = 0; j < d; ++j) {
      const arma::vec e = unitVector(d, j);
      up[j] = at(e);
      const arma::mat down = at(arma::vec(-e));
      B[j] = 0.5 * (up[j] - down);
      G[j * d + j] = up[j] + down - 2.0 * a;
    }
    for (std::size_t j = 0; j < d; ++j)
      for (std::size_t k = j + 1; k < d; ++k) {
        G[j * d + k] = at(arma::vec(unitVector(d, j) + unitVector(d, k))) - up[j] - up[k] + a;
        G[k * d + j] = G[j * d + k];
      }
  }
  // Every coefficient a zero column of that many rows: a sum to add columns into.
  static startQuadratic zeros(std::size_t d, arma::uword rows) {
    startQuadratic q;
    q.a.zeros(rows, 1);
    q.B.assign(d, q.a);
    q.G.assign(d * d, q.a);
    return q;
  }

  // Adds column t of each of q's coefficients.
  void addColumn(const startQuadratic& q, arma::uword t) {
    a += q.a.col(t);
    for (std::size_t j = 0; j < B.size(); ++j) B[j] += q.B[j].col(t);
    for (std::size_t c = 0; c < G.size(); ++c) G[c] += q.G[c].col(t);
  }

  // E f(u) under u ~ N(mu, Su).
  arma::mat mean(const arma::vec& mu, const arma::mat& Su) const {
    const std::size_t d = B.size();
    arma::mat m = a;
    for (std::size_t j = 0; j < d; ++j) m += B[j] * mu(j);
    for (std::size_t j = 0; j < d; ++j)
      for (std::size_t k = 0; k < d; ++k) m += 0.5 * G[j * d + k] * (mu(j) * mu(k) + Su(j, k));
    return m;
  }

  // Cov f(u) of one column of f under u ~ N(0, I): sum B_j B_j' + sum G_jk G_jk' / 2.
  arma::mat covariance(arma::uword column) const {
    const std::size_t d = B.size();
    arma::mat cov(a.n_rows, a.n_rows, arma::fill::zeros);
    for (std::size_t j = 0; j < d; ++j) {
      const arma::vec b = B[j].col(column), g = G[j * d + j].col(column);
      cov += b * b.t() + 0.5 * g * g.t();
      for (std::size_t k = j + 1; k < d; ++k) {
        const arma::vec gjk = G[j * d + k].col(column);
        cov += gjk * gjk.t();  // G_jk and G_kj
      }
    }
    return cov;
  }
};

// The forward pass's score (P x 1, the Hessian beside it with pair records; P x n per
// observation) as a quadratic in u.
startQuadratic forwardQuadratic(const OUparam& p, const std::vector<seriesPoint>& points,
                                const seriesStart& start, const arma::vec& shift,
                                const arma::mat& C, const std::vector<OUparam>& records,
                                const std::vector<OUparam>& pairs, bool perObs,
                                PointMonitor& monitor) {
  const std::size_t d = start.free.size();
  return startQuadratic(d, [&](const arma::vec& u) {
    const OUparam moved = movedStart(p, start.free, d > 0 ? arma::vec(shift + C * u) : shift);
    OUprocess forward(moved, records, pairs, false, perObs);
    walkSeries(forward, points, monitor);
    if (pairs.empty()) return arma::mat(forward.score());
    return arma::mat(arma::join_rows(forward.score(), forward.hessian()));
  });
}

}  // namespace

// With Q the log-likelihood at a given start and the start's posterior N(shift, C C'), the score
// is E[dQ] and the Hessian E[d2Q] + Cov(dQ); both are quadratic in u (start = shift + C u), so
// one forward pass per point of startQuadratic gives them exactly.
void diffuseHessian(const OUparam& p, const PassSetup& setup,
                    const std::vector<seriesPoint>& points, const seriesStart& start,
                    const arma::vec& shift, const arma::mat& C, PointMonitor& monitor,
                    arma::mat& score, arma::mat& hessian) {
  const std::size_t d = start.free.size();
  std::vector<OUparam> pairs;
  const std::vector<OUparam> records = seriesRecords(p, setup, start, &pairs);
  const startQuadratic q =
      forwardQuadratic(p, points, start, shift, C, records, pairs, false, monitor);
  const arma::mat mean = q.mean(arma::zeros(d), arma::eye(d, d));
  score = mean.col(0);
  hessian = mean.tail_cols(mean.n_cols - 1) + q.covariance(0);
}

// Central differences with one Richardson step (errors O(h^4)): the term is a log-determinant
// of the diffuse rows, a few cheap passes with d records each.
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
      const arma::vec e = h * unitVector(m, a);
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
        for (double sa : {1.0, -1.0})
          for (double sb : {1.0, -1.0})
            sum += sa * sb * at(sa * h * unitVector(m, a) + sb * h * unitVector(m, b));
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
// start is quadratic in it (startQuadratic, c_j the columns of a factor C of S^-1), and the
// posterior means come from the rows of the direction pass.
void diffusePerObsScores(const OUparam& p, const PassSetup& setup,
                         const std::vector<seriesPoint>& points, const seriesStart& start,
                         const arma::vec& shift, const arma::mat& C,
                         const std::vector<diffuseRows::observedRow>& rows, PointMonitor& monitor,
                         arma::mat& out) {
  const std::size_t d = start.free.size();
  const startQuadratic q = forwardQuadratic(p, points, start, shift, C,
                                            seriesRecords(p, setup, start), {}, true, monitor);
  const std::size_t P = q.a.n_rows, n = q.a.n_cols;
  if (rows.size() != n) throw std::runtime_error("the observations of a diffuse pass disagree");
  arma::vec extra(P, arma::fill::zeros);
  rowCorrectionDerivatives(p, setup, start.free, points, monitor, extra, nullptr);
  out = q.a;
  if (d == 0) {
    if (n > 0) out.col(0) += extra;
    return;
  }
  // the start's posterior after each observation, in u: precision C' W C with W = sum r r' / S,
  // mean C^-1 (m - shift) with m = -W^-1 sum r v / S (the start that fits the rows so far)
  const arma::mat Cinv = arma::inv(arma::trimatl(C));
  arma::mat W(d, d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  startQuadratic sum = startQuadratic::zeros(d, P);  // of the observations so far
  bool proper = false;
  arma::vec previous(P, arma::fill::zeros);
  for (std::size_t t = 0; t < n; ++t) {
    const auto& row = rows[t];
    W += row.r * row.r.t() / row.S;
    b += row.r * (row.v / row.S);
    sum.addColumn(q, t);
    proper = proper || row.completes;
    if (!proper) {
      out.col(t).zeros();
      continue;
    }
    arma::mat V;
    if (!arma::inv_sympd(V, arma::symmatu(W)))
      throw std::runtime_error("the observations do not identify the diffuse start");
    const arma::vec mean = sum.mean(Cinv * (-V * b - shift), Cinv * V * Cinv.t());
    out.col(t) = mean - previous;
    if (row.completes) out.col(t) += extra;
    previous = mean;
  }
}

}  // namespace diffuse
