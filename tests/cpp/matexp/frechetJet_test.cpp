#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MatexpReferences.h"
#include "matexp/MatrixExp.h"
#include "matexp/frechetJet.h"

using matexpref::near;
using matexpref::randomMatrix;

namespace {

// The dense route: the Pade approximant of the whole block matrix, and the size of its result
// (the scale of its rounding).
arma::mat denseCorner(const arma::mat& M, arma::uword n, double t, double& scale) {
  const arma::mat F = MatrixExp(M).pade(t);
  scale = arma::abs(F).max();
  return F.submat(0, M.n_cols - n, n - 1, M.n_cols - 1);
}

}  // namespace

// Both orders equal the dense Pade of the 2n and 4n block matrices to 1e-12 of its size, n = 2
// .. 6, times that need no scaling and many squarings, negative times and directions of
// different sizes.
TEST(frechetJetExp, EqualsTheDensePadeOfTheBlockMatrix) {
  for (unsigned n = 2; n <= 6; ++n)
    for (unsigned seed = 1; seed <= 3; ++seed)
      for (double t : {0.05, -0.7, 2.0, 9.0}) {
        const arma::mat A = 1.5 * randomMatrix(n, seed), E1 = randomMatrix(n, seed + 10),
                        E2 = 3.0 * randomMatrix(n, seed + 20),
                        E12 = 0.1 * randomMatrix(n, seed + 30);
        const arma::mat M1 = matexpref::firstOrderBlock(A, E1);
        const arma::mat M2 = matexpref::secondOrderBlock(A, E1, E2, E12);
        double scale1 = 0, scale2 = 0;
        const arma::mat want1 = denseCorner(M1, n, t, scale1);
        const arma::mat want2 = denseCorner(M2, n, t, scale2);
        arma::mat got1, got2;
        ASSERT_TRUE(frechetJetExp(A, E1, arma::mat(), arma::mat(), t, MatrixExp(M1).mNorm, got1));
        ASSERT_TRUE(frechetJetExp(A, E1, E2, E12, t, MatrixExp(M2).mNorm, got2));
        EXPECT_TRUE(near(got1, want1, 0.0, 1e-12 * scale1)) << "first, n " << n << " t " << t;
        EXPECT_TRUE(near(got2, want2, 0.0, 1e-12 * scale2)) << "second, n " << n << " t " << t;
      }
}

// Zero time gives zero; non-finite input is left to the dense route.
TEST(frechetJetExp, EdgesAndDeclines) {
  const arma::mat A = randomMatrix(3, 5), E = randomMatrix(3, 6);
  arma::mat out;
  ASSERT_TRUE(frechetJetExp(A, E, E, E, 0.0, 4.0, out));
  EXPECT_TRUE(near(out, arma::zeros(3, 3), 0.0, 0.0));
  arma::mat bad = E;
  bad(1, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(frechetJetExp(A, bad, arma::mat(), arma::mat(), 1.0, 4.0, out));
  EXPECT_FALSE(frechetJetExp(A, E, E, E, std::numeric_limits<double>::infinity(), 4.0, out));
}
