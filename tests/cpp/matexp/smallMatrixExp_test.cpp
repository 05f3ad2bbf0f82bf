#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "MatexpReferences.h"
#include "matexp/MatrixExp.h"
#include "matexp/smallMatrixExp.h"

using matexpref::near;
using matexpref::nearEntrywise;

namespace {

arma::mat smallExp(const arma::mat& A, double t) {
  arma::mat out;
  EXPECT_TRUE(smallMatrixExp(A, t, out)) << A;
  return out;
}

}  // namespace

// Closed forms that hold entry by entry, including entries far below the norm where a
// norm-wise method is allowed to lose them.
TEST(smallMatrixExp, ClosedFormsEntryByEntry) {
  const double w = 1.3, t = 0.7;
  struct Case {
    const char* what;
    arma::mat A;
    double t;
    arma::mat want;
  } cases[] = {
      // scalar
      {"1 x 1", matexpref::one(-2.5), 0.3, matexpref::one(std::exp(-0.75))},
      // rotation: complex pair +-i w
      {"rotation", {{0, w}, {-w, 0}}, t,
       {{std::cos(w * t), std::sin(w * t)}, {-std::sin(w * t), std::cos(w * t)}}},
      // Jordan block: repeated eigenvalue, q = 0 exactly
      {"Jordan", {{-0.4, 2.0}, {0, -0.4}}, t,
       std::exp(-0.4 * t) * arma::mat{{1, 2.0 * t}, {0, 1}}},
      // triangular, distinct: off-diagonal b (e^{a t} - e^{d t}) / (a - d)
      {"triangular, far apart", {{-30.0, 1.5}, {0, 0.5}}, 1.0,
       {{std::exp(-30.0), 1.5 * (std::exp(-30.0) - std::exp(0.5)) / -30.5}, {0, std::exp(0.5)}}},
      {"lower triangular, far apart", {{0.5, 0}, {1.5, -30.0}}, 1.0,
       {{std::exp(0.5), 0}, {1.5 * (std::exp(0.5) - std::exp(-30.0)) / 30.5, std::exp(-30.0)}}},
      {"triangular, close", {{0.2, 1.0}, {0, 0.2 + 1e-9}}, 2.0,
       {{std::exp(0.4), 2.0 * std::exp(0.4 + 1e-9) * std::sinh(1e-9) / 1e-9},
        {0, std::exp(0.4 + 2e-9)}}},
      {"diagonal", {{-1.0, 0}, {0, 3.0}}, 0.5, {{std::exp(-0.5), 0}, {0, std::exp(1.5)}}},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(nearEntrywise(smallExp(c.A, c.t), c.want, 2e-15, 0.0)) << c.what;
}

// The general Pade path agrees to 1e-12 of the norm: random matrices of every eigenvalue
// kind, times from short to long, and the boundaries q ~ 0 from both sides.
TEST(smallMatrixExp, MatchesThePadePath) {
  std::vector<arma::mat> matrices = {
      {{1.0, 1e-9}, {-1e-9, 1.0}},   // q slightly negative
      {{1.0, 1e-9}, {1e-9, 1.0}},    // q slightly positive
      {{1.0, 1.0}, {-0.25, 0.0}},    // q = 0 with b c != 0
      {{-3.0, 40.0}, {-0.5, 2.0}},   // large complex pair
      {{5.0, 0.3}, {0.2, -6.0}},     // s > 1, h > 0
      {{-6.0, 0.3}, {0.2, 5.0}},     // s > 1, h < 0
  };
  for (unsigned seed = 1; seed <= 40; ++seed)
    for (unsigned d : {1u, 2u}) matrices.push_back(3.0 * matexpref::randomMatrix(d, seed));
  for (const arma::mat& A : matrices)
    for (double t : {-2.0, -0.01, 1e-7, 0.3, 1.0, 4.0}) {
      const MatrixExp e(A);
      EXPECT_TRUE(near(e(t), e.pade(t), 1e-12, 0.0)) << A << " t " << t;
      if (std::abs(t) * e.mNorm <= 8.0)  // where the long double series is exact to rounding
        EXPECT_TRUE(near(e(t), matexpref::taylorExp(A, t), 1e-12, 0.0)) << A << " t " << t;
    }
}

// Larger matrices and non-finite products are left to the general path.
TEST(smallMatrixExp, DeclinesWhatItDoesNotCover) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  arma::mat out = matexpref::one(7.0);
  EXPECT_FALSE(smallMatrixExp(arma::eye(3, 3), 1.0, out));
  EXPECT_FALSE(smallMatrixExp(arma::mat{{1, nan}, {0, 1}}, 1.0, out));
  EXPECT_FALSE(smallMatrixExp(arma::mat{{1, 0}, {0, 1}}, inf, out));
  EXPECT_FALSE(smallMatrixExp(matexpref::one(1e300), 1e300, out));
  EXPECT_EQ(out(0, 0), 7.0);
}
