// Exact joint-Gaussian reference for one series of an Ornstein-Uhlenbeck state-space model,
// written without any of the filter's algebra: the state x (deviation from theta) is carried
// together with its running integral I(t) = int_t0^t x ds, discretised exactly on the grid of all
// times involved (transition exp(M dt), M = [[-A, 0], [I, 0]]; noise by Van Loan's method), with a
// Taylor-series exponential of its own. Every observed quantity is then a linear functional of the
// independent Gaussian innovations, so the observation vector's mean and covariance are formed
// directly and its density is one dense Gaussian density.
#ifndef VELMORA_TESTS_BRUTEFORCE_H
#define VELMORA_TESTS_BRUTEFORCE_H

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/MatrixLib.h"

namespace bruteforce {

// exp(M) by scaling and squaring of a Taylor series run to convergence.
inline arma::mat expTaylor(const arma::mat& M) {
  const double norm = arma::norm(M, 1);
  int squarings = 0;
  double scale = 1.0;
  while (norm * scale > 0.125) {
    scale *= 0.5;
    ++squarings;
  }
  const arma::mat X = M * scale;
  arma::mat result = arma::eye(arma::size(M));
  arma::mat term = arma::eye(arma::size(M));
  for (int j = 1; j < 60; ++j) {
    term = term * X / j;
    result += term;
    if (arma::norm(term, 1) < 1e-20 * arma::norm(result, 1)) break;
  }
  for (int s = 0; s < squarings; ++s) result = result * result;
  return result;
}

// Transition and noise covariance of z = (x, I) over dt, dz = M z dt + [dW; 0], Var(dW) = Sigma dt.
// Van Loan: exp([[-M, B Sigma B'], [0, M']] dt) = [[., F12], [0, F22]], Q = F22' F12.
inline void augmentedStep(const arma::mat& A, const arma::mat& Sigma, double dt, arma::mat& Phi,
                          arma::mat& Q) {
  const arma::uword n = A.n_rows;
  arma::mat M(2 * n, 2 * n, arma::fill::zeros);
  M.submat(0, 0, n - 1, n - 1) = -A;
  M.submat(n, 0, 2 * n - 1, n - 1) = arma::eye(n, n);
  arma::mat BSB(2 * n, 2 * n, arma::fill::zeros);
  BSB.submat(0, 0, n - 1, n - 1) = Sigma;
  arma::mat C(4 * n, 4 * n, arma::fill::zeros);
  C.submat(0, 0, 2 * n - 1, 2 * n - 1) = -M;
  C.submat(0, 2 * n, 2 * n - 1, 4 * n - 1) = BSB;
  C.submat(2 * n, 2 * n, 4 * n - 1, 4 * n - 1) = M.t();
  const arma::mat F = expTaylor(C * dt);
  const arma::mat F12 = F.submat(0, 2 * n, 2 * n - 1, 4 * n - 1);
  const arma::mat F22 = F.submat(2 * n, 2 * n, 4 * n - 1, 4 * n - 1);
  Phi = F22.t();
  Q = F22.t() * F12;
  Q = 0.5 * (Q + Q.t());
}

// Stationary covariance V = int_0^inf e^{-As} Sigma e^{-A's} ds by doubling the horizon:
// V(2T) = V(T) + e^{-AT} V(T) e^{-A'T}.
inline arma::mat stationaryCov(const arma::mat& A, const arma::mat& Sigma) {
  const arma::uword n = A.n_rows;
  arma::mat Phi, Q;
  augmentedStep(A, Sigma, 1.0, Phi, Q);
  arma::mat E = Phi.submat(0, 0, n - 1, n - 1);
  arma::mat V = Q.submat(0, 0, n - 1, n - 1);
  for (int it = 0; it < 80 && arma::norm(E, 1) > 1e-300; ++it) {
    V = V + E * V * E.t();
    E = E * E;
  }
  return 0.5 * (V + V.t());
}

struct Observation {
  unsigned variable;
  double start, end;  // start < end: average over [start, end]; otherwise the state at end
  double value;       // observed value minus every additive term (theta, offset, covariates)
  double noiseVar;    // observation variance (0: none)
};

struct Model {
  arma::mat A, Sigma;
  bool hasStart = false;
  arma::vec startDeviation;  // start - theta, used when hasStart
  double t0 = 0.0;           // the process starts here (stationary start: time irrelevant)
};

struct Result {
  double logLik = 0.0;
  std::vector<arma::vec> smoothedMean;  // deviations from theta, one per output time
  std::vector<arma::mat> smoothedCov;
};

inline Result evaluate(const Model& model, const std::vector<Observation>& obs,
                       const std::vector<double>& outputTimes) {
  const arma::uword n = model.A.n_rows, m = 2 * n;
  std::vector<double> grid = {model.t0};
  for (const Observation& o : obs) {
    grid.push_back(o.end);
    if (o.start < o.end) grid.push_back(o.start);
  }
  for (double t : outputTimes) grid.push_back(t);
  std::sort(grid.begin(), grid.end());
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  if (grid.front() < model.t0) throw std::invalid_argument("time before the start");
  const std::size_t G = grid.size();

  // xi = (z(t0), w_1, ..., w_{G-1}), independent blocks; z(grid g) = Lmap[g] xi.
  const arma::uword dimXi = m * G;
  arma::vec meanXi(dimXi, arma::fill::zeros);
  arma::mat covXi(dimXi, dimXi, arma::fill::zeros);
  if (model.hasStart) {
    meanXi.subvec(0, n - 1) = model.startDeviation;
  } else {
    covXi.submat(0, 0, n - 1, n - 1) = stationaryCov(model.A, model.Sigma);
  }
  std::vector<arma::mat> Lmap(G);
  Lmap[0].zeros(m, dimXi);
  Lmap[0].cols(0, m - 1) = arma::eye(m, m);
  for (std::size_t g = 1; g < G; ++g) {
    arma::mat Phi, Q;
    augmentedStep(model.A, model.Sigma, grid[g] - grid[g - 1], Phi, Q);
    covXi.submat(g * m, g * m, g * m + m - 1, g * m + m - 1) = Q;
    Lmap[g] = Phi * Lmap[g - 1];
    Lmap[g].cols(g * m, g * m + m - 1) += arma::eye(m, m);
  }
  auto at = [&](double t) {
    return static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), t) - grid.begin());
  };

  const arma::uword N = obs.size();
  arma::mat H(N, dimXi, arma::fill::zeros);
  arma::vec y(N), noise(N);
  for (arma::uword i = 0; i < N; ++i) {
    const Observation& o = obs[i];
    if (o.start < o.end) {
      H.row(i) = (Lmap[at(o.end)].row(n + o.variable) - Lmap[at(o.start)].row(n + o.variable)) /
                 (o.end - o.start);
    } else {
      H.row(i) = Lmap[at(o.end)].row(o.variable);
    }
    y(i) = o.value;
    noise(i) = o.noiseVar;
  }
  const arma::mat covY = H * covXi * H.t() + arma::diagmat(noise);
  const arma::vec resid = y - H * meanXi;
  const arma::mat U = arma::chol(0.5 * (covY + covY.t()));  // covY = U'U
  const arma::vec white = arma::solve(arma::trimatl(U.t()), resid);
  Result out;
  out.logLik = -0.5 * (N * std::log(2 * arma::datum::pi) + 2 * arma::sum(arma::log(U.diag())) +
                       arma::dot(white, white));

  for (double t : outputTimes) {
    const arma::mat X = Lmap[at(t)].rows(0, n - 1);
    const arma::mat cxy = X * covXi * H.t();
    const arma::mat gain = arma::solve(arma::trimatu(U), arma::solve(arma::trimatl(U.t()), cxy.t()));
    out.smoothedMean.push_back(X * meanXi + gain.t() * resid);
    out.smoothedCov.push_back(X * covXi * X.t() - cxy * gain);
  }
  return out;
}

}  // namespace bruteforce

#endif
