#include <gtest/gtest.h>

#include <random>
#include <string>

#include "OUfamily.h"
#include "filter/lyapunovEigen.h"

namespace {

using oufamily::closeTo;

arma::mat randomMatrix(unsigned n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  arma::mat X(n, n);
  for (double& x : X) x = unif(gen);
  return X;
}

// The n^2 x n^2 route the basis replaces.
arma::mat kroneckerSolve(const arma::mat& A, const arma::mat& B) {
  const arma::uword n = A.n_rows;
  const arma::mat I = arma::eye(n, n);
  return arma::reshape(arma::solve(arma::kron(A, I) + arma::kron(I, A), arma::vectorise(B)), n,
                       n);
}

}  // namespace

// Equal to the Kronecker-sum solve to 1e-12 of its size, n = 1 .. 8, drifts with real
// eigenvalues only (similar to symmetric ones) and with complex pairs (rotation-heavy), for a
// symmetric and a general right-hand side.
TEST(lyapunovEigen, EqualsTheKroneckerSolve) {
  int usable = 0, cases = 0;
  for (unsigned n = 1; n <= 8; ++n)
    for (unsigned seed = 1; seed <= 5; ++seed)
      for (bool complexPairs : {false, true}) {
        const arma::mat X = randomMatrix(n, seed), T = randomMatrix(n, seed + 50);
        arma::mat A;
        if (complexPairs) {
          A = X - X.t() + 0.3 * X;
          A.diag() += 0.3 + 0.1 * n;
        } else {
          // T diag(d) T^-1: real eigenvalues, not symmetric
          const arma::mat S = T + 2.0 * arma::eye(n, n);
          A = S * arma::diagmat(0.3 + 2.0 * arma::abs(X.col(0))) * arma::inv(S);
        }
        const arma::mat B = X * X.t() + arma::eye(n, n), G = randomMatrix(n, seed + 99);
        const lyapunovEigen basis(A);
        ++cases;
        if (!basis.usable()) continue;
        ++usable;
        for (const arma::mat* rhs : {&B, &G})
          EXPECT_TRUE(closeTo(basis.solve(*rhs), kroneckerSolve(A, *rhs), 1e-12, 0.0))
              << "n " << n << " seed " << seed << (complexPairs ? " complex" : " real");
      }
  EXPECT_GE(usable, cases * 9 / 10);  // the condition test rarely turns a random drift away
}

// Defective and nearly defective drifts, and eigenvalue sums near zero, must fall back; a
// repeated eigenvalue with a full basis need not.
TEST(lyapunovEigen, FallsBackWhereTheBasisIsPoor) {
  const double nan = arma::datum::nan;
  struct Case {
    const char* what;
    arma::mat A;
    bool usable;
  } cases[] = {
      {"Jordan block", {{1, 1}, {0, 1}}, false},
      {"nearly defective", {{1, 1}, {0, 1 + 1e-9}}, false},
      {"nearly defective, 3 x 3", {{0.5, 1, 0}, {0, 0.5 + 1e-7, 1}, {0, 0, 0.5 + 2e-7}}, false},
      {"eigenvalues 1 and -1", {{1, 0.3}, {0, -1}}, false},
      {"not finite", {{1, nan}, {0, 1}}, false},
      {"2 I", {{2, 0}, {0, 2}}, true},
      {"well separated", {{1, 0.5}, {0, 3}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(lyapunovEigen(c.A).usable(), c.usable) << c.what;
}
