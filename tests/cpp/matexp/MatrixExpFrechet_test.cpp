#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "FiniteDifference.h"
#include "MatexpReferences.h"
#include "matexp/MatrixExp.h"
#include "matexp/MatrixExpFrechet.h"

using matexpref::near;
using matexpref::one;
using matexpref::randomMatrix;

namespace {

// Closed forms: rounding only. Central differences at h = 1e-5: O(h^2) truncation and
// O(eps / h) rounding, at most about 1e-10 relative here.
const double kRel = 1e-13, kAbs = 1e-15;
const double kRelFD = 1e-8, kAbsFD = 1e-10;
const double kStep = 1e-5;

// d/de exp((A + e E) t) at e = 0 by central differences of the exponential alone.
::testing::AssertionResult matchesFiniteDifference(const arma::mat& deriv, const arma::mat& A,
                                                   const arma::mat& E, double t) {
  const auto expAt = [t](const arma::mat& B) { return MatrixExp(B)(t); };
  return near(deriv, fdcheck::directionalDifference(expAt, A, E, kStep), kRelFD, kAbsFD);
}

// A = diag(a): L_ij = E_ij (e^{a_i t} - e^{a_j t}) / (a_i - a_j), or t E_ij e^{a_i t} if a_i = a_j.
arma::mat diagonalFrechet(const arma::vec& a, const arma::mat& E, double t) {
  arma::mat L(E.n_rows, E.n_cols);
  for (arma::uword i = 0; i < a.n_elem; ++i)
    for (arma::uword j = 0; j < a.n_elem; ++j)
      L(i, j) = E(i, j) * (a(i) == a(j) ? t * std::exp(a(i) * t)
                                        : (std::exp(a(i) * t) - std::exp(a(j) * t)) / (a(i) - a(j)));
  return L;
}

arma::mat derivative(const arma::mat& A, const arma::mat& E, double t) {
  MatrixExpFrechet F(A);
  F.push_back(E);
  return F(t, 0);
}

}  // namespace

TEST(MatrixExpFrechet, ClosedForms) {
  const auto scalar = [](double a, double e, double t) { return t * e * std::exp(a * t); };
  const arma::mat E2 = {{1, -2}, {0.5, 3}};
  const arma::mat E3 = randomMatrix(3, 21);
  const arma::mat B = randomMatrix(2, 22);
  struct Case {
    const char* source;
    arma::mat A, E;
    double t;
    arma::mat want;
  } cases[] = {
      // d = 1: t e exp(a t)
      {"d=1", one(0.3), one(2), 1.5, one(scalar(0.3, 2, 1.5))},
      {"d=1, negative t", one(-1.2), one(0.5), -2.0, one(scalar(-1.2, 0.5, -2.0))},
      {"d=1, a = 0", one(0), one(1), 3.0, one(scalar(0, 1, 3.0))},
      {"d=1, scaled", one(2.5), one(-1), 2.0, one(scalar(2.5, -1, 2.0))},
      // A = 0: integral of E over [0, t]
      {"A = 0", arma::mat(2, 2, arma::fill::zeros), E2, 0.7, 0.7 * E2},
      // diagonal A: divided differences of exp
      {"diagonal A", arma::diagmat(arma::vec{0.4, -1.1, 0.9}), E3, 1.3,
       diagonalFrechet(arma::vec{0.4, -1.1, 0.9}, E3, 1.3)},
      {"diagonal A, equal entries", arma::diagmat(arma::vec{0.5, 0.5}), E2, -0.9,
       diagonalFrechet(arma::vec{0.5, 0.5}, E2, -0.9)},
      // E commuting with A: t E exp(A t)
      {"E = I", B, arma::eye(2, 2), 1.2, 1.2 * matexpref::taylorExp(B, 1.2)},
      {"E = A", B, B, -0.8, -0.8 * B * matexpref::taylorExp(B, -0.8)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(near(derivative(c.A, c.E, c.t), c.want, kRel, kAbs)) << c.source;
}

// Zero directions get a placeholder and no exponential: even t = NaN gives exact zeros.
TEST(MatrixExpFrechet, ZeroDirectionsAreAnsweredWithoutExponential) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::mat A = randomMatrix(2, 31);
  MatrixExpFrechet F(A);
  F.push_back(arma::zeros(2, 2));
  F.push_back(arma::mat{{-0.0, 0}, {0, -0.0}});  // -0 == 0
  F.push_back(arma::mat{{0, nan}, {0, 0}});      // NaN counts as non-zero
  F.push_back(randomMatrix(2, 32));
  const bool nonzero[] = {false, false, true, true};
  ASSERT_EQ(F.mNonzero.size(), 4u);
  ASSERT_EQ(F.mExps.size(), 4u);
  for (unsigned k = 0; k < 4; ++k) {
    EXPECT_EQ(F.mNonzero[k], nonzero[k]) << "k " << k;
    if (nonzero[k]) continue;
    EXPECT_EQ(F.mExps[k].mA.n_elem, 0u);
    EXPECT_EQ(F.mExps[k].mNorm, 0.0);
    for (double t : {0.0, 1.0, -2.5, nan}) {
      const arma::mat L = F(t, k);
      ASSERT_EQ(arma::size(L), arma::size(2, 2));
      EXPECT_TRUE(arma::all(arma::vectorise(L == 0.0))) << "k " << k << " t " << t;
    }
  }
}

// exp(0) = I, whose off-diagonal block is exactly zero.
TEST(MatrixExpFrechet, ZeroTimeGivesZero) {
  MatrixExpFrechet F(randomMatrix(3, 41));
  F.push_back(randomMatrix(3, 42));
  EXPECT_TRUE(arma::all(arma::vectorise(F(0.0, 0) == 0.0)));
}

// Several pushes into one object: each k answers for its own direction, linearly in E.
TEST(MatrixExpFrechet, RandomMatricesAgainstFiniteDifferences) {
  struct Case {
    unsigned d, seed;
    double t;
  } cases[] = {{2, 1, 0.7}, {2, 3, -1.3}, {3, 5, 2.0}, {3, 7, 0.05}, {3, 9, -3.5}};
  for (const Case& c : cases) {
    const arma::mat A = randomMatrix(c.d, c.seed), E = randomMatrix(c.d, c.seed + 1);
    MatrixExpFrechet F(A);
    F.push_back(arma::zeros(c.d, c.d));
    F.push_back(E);
    F.push_back(-2.5 * E);
    EXPECT_TRUE(matchesFiniteDifference(F(c.t, 1), A, E, c.t)) << "seed " << c.seed;
    EXPECT_TRUE(near(F(c.t, 2), -2.5 * F(c.t, 1), kRel, kAbs)) << "seed " << c.seed;
  }
}

// exp([[A, E], [0, A]] t) = [[e^At, L], [0, e^At]], with L the derivative along E.
TEST(MatrixExpFrechet, BlockIdentity) {
  const double t = 1.6;
  const arma::mat A = randomMatrix(3, 51), E = randomMatrix(3, 52);
  const arma::mat M = arma::join_cols(arma::join_rows(A, E),
                                      arma::join_rows(arma::zeros(3, 3), A));
  const arma::mat R = MatrixExp(M)(t);
  const arma::mat eAt = matexpref::taylorExp(A, t);
  EXPECT_TRUE(near(R.submat(0, 0, 2, 2), eAt, kRel, kAbs));
  EXPECT_TRUE(near(R.submat(3, 3, 5, 5), eAt, kRel, kAbs));
  EXPECT_TRUE(near(R.submat(3, 0, 5, 2), arma::zeros(3, 3), 0.0, kRel * arma::abs(eAt).max()));
  EXPECT_TRUE(matchesFiniteDifference(R.submat(0, 3, 2, 5), A, E, t));

  MatrixExpFrechet F(A);
  F.push_back(E);
  EXPECT_TRUE(arma::all(arma::vectorise(F.mExps[0].mA == M)));
  EXPECT_DOUBLE_EQ(F.mExps[0].mNorm, arma::norm(M, "inf"));
  EXPECT_TRUE(near(F(t, 0), R.submat(0, 3, 2, 5), kRel, kAbs));
}

// The checker must fail for plausible wrong answers, including a relative error of 1e-6.
TEST(MatrixExpFrechet, FiniteDifferenceCheckerRejectsWrongDerivative) {
  const double t = 0.9;
  const arma::mat A = randomMatrix(3, 61), E = randomMatrix(3, 62);
  const arma::mat right = derivative(A, E, t);
  ASSERT_TRUE(matchesFiniteDifference(right, A, E, t));
  const arma::mat wrong[] = {
      t * E * MatrixExp(A)(t),  // the commuting formula, wrong when AE != EA
      right.t(),
      (1 + 1e-6) * right,
  };
  for (const arma::mat& w : wrong) EXPECT_FALSE(matchesFiniteDifference(w, A, E, t));
}

TEST(MatrixExpFrechet, ShapesAndEmpty) {
  EXPECT_THROW(MatrixExpFrechet(arma::mat(2, 3, arma::fill::zeros)), std::invalid_argument);
  MatrixExpFrechet F(arma::eye(2, 2));
  EXPECT_THROW(F.push_back(arma::ones(3, 3)), std::invalid_argument);
  EXPECT_THROW(F.push_back(arma::zeros(2, 1)), std::invalid_argument);
  EXPECT_TRUE(F.mNonzero.empty() && F.mExps.empty());

  MatrixExpFrechet empty{arma::mat()};
  empty.push_back(arma::mat());
  ASSERT_EQ(empty.mNonzero.size(), 1u);
  EXPECT_FALSE(empty.mNonzero[0]);
  EXPECT_EQ(empty(1.0, 0).n_elem, 0u);
}
