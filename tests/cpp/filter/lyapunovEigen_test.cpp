#include <gtest/gtest.h>

#include <string>

#include "OUfamily.h"
#include "RandomDrifts.h"
#include "transition/lyapunovEigen.h"

namespace {

using oufamily::closeTo;
using randomdrifts::uniformMatrix;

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
        const arma::mat X = uniformMatrix(n, seed);
        const arma::mat A = randomdrifts::drift(n, seed, complexPairs);
        const arma::mat B = X * X.t() + arma::eye(n, n), G = uniformMatrix(n, seed + 99);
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
      {"eigenvalues 1 and -1", {{1, 0.3}, {0, -1}}, false},
      {"not finite", {{1, nan}, {0, 1}}, false},
      {"2 I", {{2, 0}, {0, 2}}, true},
      {"well separated", {{1, 0.5}, {0, 3}}, true},
  };
  for (const randomdrifts::namedDrift& d : randomdrifts::defectiveDrifts())
    EXPECT_FALSE(lyapunovEigen(d.A).usable()) << d.what;
  for (const Case& c : cases) EXPECT_EQ(lyapunovEigen(c.A).usable(), c.usable) << c.what;
}
