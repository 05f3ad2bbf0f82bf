#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "OUfamily.h"
#include "transition/closedFormStep.h"

namespace {

using oufamily::closeTo;

// A stable drift of dimension n: random entries shifted right; rotation-heavy ones have complex
// eigenvalues, symmetric ones real eigenvalues only.
arma::mat drift(unsigned n, unsigned seed, bool symmetric) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  arma::mat X(n, n);
  for (double& x : X) x = unif(gen);
  arma::mat A = symmetric ? arma::mat(X * X.t()) : arma::mat(X - X.t() + 0.3 * X);
  A.diag() += 0.2 + n * 0.15;
  return A;
}

arma::mat diffusion(unsigned n, unsigned seed) {
  std::mt19937 gen(seed + 1000);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  arma::mat L(n, n);
  for (double& x : L) x = unif(gen);
  return L * L.t() + 0.1 * arma::eye(n, n);
}

// The n^2 x n^2 route: Kinv (I - kron(E, E)) vec(Sigma).
arma::mat kroneckerQdt(const arma::mat& A, const arma::mat& Sigma, const arma::mat& E) {
  const arma::uword n = A.n_rows;
  const arma::mat I = arma::eye(n, n);
  const arma::mat K = arma::kron(A, I) + arma::kron(I, A);
  arma::mat F = -arma::kron(E, E);
  F.diag() += 1.0;
  return arma::reshape(arma::solve(K, F * arma::vectorise(Sigma)), n, n);
}

// The closed-form state terms of a step (fixed-size carriers for n = 1, 2, plain ones above).
stepTerms closedFormTerms(const arma::mat& A, const arma::mat& Sigma, const arma::mat& E,
                          const arma::mat& V) {
  stepTerms t;
  stepStateTerms(t, 1.0, stepChoice{stepMethod::closedForm, 0}, A, Sigma, E, V);
  return t;
}

}  // namespace

// Qdt = sym(V - E V E') is the Kronecker-sum solve to 1e-12 of its size for real and complex eigenvalues,
// n = 1 .. 8, short and long steps; for n = 1 it is sigma (1 - e^{-2 a dt}) / (2 a).
TEST(closedFormStateTerms, EqualTheKroneckerSolve) {
  for (unsigned n = 1; n <= 8; ++n)
    for (unsigned seed = 1; seed <= 4; ++seed)
      for (bool symmetric : {false, true})
        for (double dt : {0.05, 0.7, 6.0}) {
          const arma::mat A = drift(n, seed, symmetric), Sigma = diffusion(n, seed);
          const arma::mat I = arma::eye(n, n);
          const arma::mat V = arma::reshape(
              arma::solve(arma::kron(A, I) + arma::kron(I, A), arma::vectorise(Sigma)), n, n);
          const arma::mat E = arma::expmat(arma::mat(-A * dt));
          const stepTerms t = closedFormTerms(A, Sigma, E, V);
          const arma::mat& Q = t.Qdt;
          EXPECT_TRUE(closeTo(Q, kroneckerQdt(A, Sigma, E), 1e-12, 0.0))
              << "n " << n << " seed " << seed << " dt " << dt;
          EXPECT_TRUE(Q.is_symmetric());
          arma::mat F = -arma::kron(E, E);
          F.diag() += 1.0;
          EXPECT_TRUE(closeTo(arma::mat(t.q), arma::mat(F * arma::vectorise(Sigma)), 1e-13, 0.0));
          EXPECT_TRUE(closeTo(t.ImE, arma::mat(I - E), 1e-15, 0.0));
        }
  const double a = 0.8, s = 1.7, dt = 0.4;
  const stepTerms t = closedFormTerms(arma::mat(1, 1, arma::fill::value(a)),
                                      arma::mat(1, 1, arma::fill::value(s)),
                                      arma::mat(1, 1, arma::fill::value(std::exp(-a * dt))),
                                      arma::mat(1, 1, arma::fill::value(s / (2 * a))));
  EXPECT_NEAR(t.Qdt(0, 0), s * -std::expm1(-2 * a * dt) / (2 * a), 1e-15);
}
