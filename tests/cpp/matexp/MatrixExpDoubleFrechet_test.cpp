#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "FiniteDifference.h"
#include "MatexpReferences.h"
#include "matexp/MatrixExpDoubleFrechet.h"
#include "matexp/MatrixExpFrechet.h"

using matexpref::near;
using matexpref::one;
using matexpref::randomMatrix;

namespace {

// Closed forms: rounding only. Second derivatives by central differences of first derivatives
// at h = 1e-5 (at most about 4e-10 relative here): one order looser than for first derivatives.
const double kRel = 1e-13, kAbs = 1e-15;
const double kRelFD = 1e-7, kAbsFD = 1e-9;
const double kStep = 1e-5;

arma::mat secondDerivative(const arma::mat& A, const arma::mat& E1, const arma::mat& E2,
                           const arma::mat& E12, double t) {
  MatrixExpDoubleFrechet D(A);
  D.push_back(E1, E2, E12);
  return D(t, 0);
}

arma::mat firstDerivative(const arma::mat& A, const arma::mat& E, double t) {
  MatrixExpFrechet F(A);
  F.push_back(E);
  return F(t, 0);
}

// d/dq L(A + q E2, E1) by central differences, plus L(A, E12) from the change of E1 along q.
arma::mat finiteDifference(const arma::mat& A, const arma::mat& E1, const arma::mat& E2,
                           const arma::mat& E12, double t) {
  const auto first = [&E1, t](const arma::mat& B) { return firstDerivative(B, E1, t); };
  return fdcheck::directionalDifference(first, A, E2, kStep) + firstDerivative(A, E12, t);
}

}  // namespace

TEST(MatrixExpDoubleFrechet, ClosedForms) {
  const arma::mat Z = arma::zeros(2, 2), P = {{0, 1}, {0, 0}}, Q = {{0, 0}, {1, 0}};
  const arma::mat F = {{0.5, -1}, {2, 0.25}};
  const arma::mat R1 = randomMatrix(3, 71), R2 = randomMatrix(3, 72), R12 = randomMatrix(3, 73);
  struct Case {
    const char* source;
    arma::mat A, E1, E2, E12;
    double t;
    arma::mat want;
  } cases[] = {
      // d = 1: t^2 e1 e2 exp(a t) without E12, t f exp(a t) with E12 = f alone
      {"d=1, E12 = 0", one(0.3), one(2), one(-0.5), one(0), 1.5,
       one(1.5 * 1.5 * 2 * -0.5 * std::exp(0.3 * 1.5))},
      {"d=1, only E12", one(-1), one(0), one(0), one(1.7), 2.0, one(2.0 * 1.7 * std::exp(-1 * 2.0))},
      // both: (t^2 e1 e2 + t e12) exp(a t)
      {"d=1, all", one(0.8), one(1.5), one(0.4), one(-2), -0.6,
       one((0.6 * 0.6 * 1.5 * 0.4 + -0.6 * -2) * std::exp(0.8 * -0.6))},
      {"d=1, scaled", one(3), one(1), one(1), one(0), 1.2, one(1.2 * 1.2 * std::exp(3 * 1.2))},
      // A = 0: exp(p E1 + q E2 + pq E12) t at second order: t E12 + t^2 (E1 E2 + E2 E1) / 2
      {"A = 0, nilpotent directions", Z, P, Q, F, 0.9, 0.9 * F + 0.405 * (P * Q + Q * P)},
      {"A = 0, random", arma::zeros(3, 3), R1, R2, R12, -1.3,
       -1.3 * R12 + 0.845 * (R1 * R2 + R2 * R1)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(near(secondDerivative(c.A, c.E1, c.E2, c.E12, c.t), c.want, kRel, kAbs))
        << c.source;
}

// The pair vanishes unless (E1 and E2 are both non-zero) or E12 is non-zero.
TEST(MatrixExpDoubleFrechet, ZeroPairRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::mat o = arma::zeros(2, 2), x = {{0, 1.5}, {0, 0}}, y = {{0, 0}, {-2, 0}};
  const arma::mat negZero = {{-0.0, 0}, {0, -0.0}}, withNan = {{0, 0}, {nan, 0}};
  struct Case {
    arma::mat E1, E2, E12;
    bool nonzero;
  } cases[] = {
      {x, y, o, true},       {x, o, o, false},  // E1 non-zero, E2 zero, E12 zero: recorded as zero
      {o, y, o, false},      {o, o, o, false},       {o, o, y, true},
      {x, o, y, true},       {negZero, y, o, false},  // -0 == 0
      {withNan, y, o, true},  // NaN counts as non-zero
      {o, o, withNan, true}, {withNan, o, o, false},  // a NaN E1 alone still pairs with a zero E2
  };
  MatrixExpDoubleFrechet D(randomMatrix(2, 81));
  for (const Case& c : cases) D.push_back(c.E1, c.E2, c.E12);
  ASSERT_EQ(D.mNonzero.size(), sizeof(cases) / sizeof(cases[0]));
  ASSERT_EQ(D.mExps.size(), D.mNonzero.size());
  for (unsigned k = 0; k < D.mNonzero.size(); ++k) {
    EXPECT_EQ(D.mNonzero[k], cases[k].nonzero) << "k " << k;
    if (cases[k].nonzero) continue;
    EXPECT_EQ(D.mExps[k].mA.n_elem, 0u);
    EXPECT_EQ(D.mExps[k].mNorm, 0.0);
    for (double t : {1.0, nan}) {  // no exponential runs, so even NaN gives exact zeros
      const arma::mat R = D(t, k);
      ASSERT_EQ(arma::size(R), arma::size(2, 2));
      EXPECT_TRUE(arma::all(arma::vectorise(R == 0.0))) << "k " << k << " t " << t;
    }
  }
}

TEST(MatrixExpDoubleFrechet, ZeroTimeGivesZero) {
  const arma::mat R = secondDerivative(randomMatrix(3, 91), randomMatrix(3, 92),
                                       randomMatrix(3, 93), randomMatrix(3, 94), 0.0);
  EXPECT_TRUE(arma::all(arma::vectorise(R == 0.0)));
}

// Several pushes into one object; the second derivative is symmetric in (E1, E2).
TEST(MatrixExpDoubleFrechet, RandomMatricesAgainstFiniteDifferences) {
  struct Case {
    unsigned d, seed;
    double t;
    bool withE12;
  } cases[] = {{2, 101, 0.7, false}, {2, 105, -1.3, true}, {3, 109, 2.0, true},
               {3, 113, 0.05, false}, {3, 117, -2.5, true}};
  for (const Case& c : cases) {
    const arma::mat A = randomMatrix(c.d, c.seed), E1 = randomMatrix(c.d, c.seed + 1),
                    E2 = randomMatrix(c.d, c.seed + 2);
    const arma::mat E12 = c.withE12 ? randomMatrix(c.d, c.seed + 3) : arma::zeros(c.d, c.d);
    MatrixExpDoubleFrechet D(A);
    D.push_back(E1, arma::zeros(c.d, c.d), arma::zeros(c.d, c.d));
    D.push_back(E1, E2, E12);
    D.push_back(E2, E1, E12);
    EXPECT_TRUE(near(D(c.t, 1), finiteDifference(A, E1, E2, E12, c.t), kRelFD, kAbsFD))
        << "seed " << c.seed;
    EXPECT_TRUE(near(D(c.t, 2), D(c.t, 1), kRel, kAbs)) << "seed " << c.seed;
  }
}

TEST(MatrixExpDoubleFrechet, ShapesAndEmpty) {
  const arma::mat I = arma::eye(2, 2), big = arma::ones(3, 3);
  EXPECT_THROW(MatrixExpDoubleFrechet(arma::mat(3, 2, arma::fill::zeros)), std::invalid_argument);
  MatrixExpDoubleFrechet D(I);
  EXPECT_THROW(D.push_back(big, I, I), std::invalid_argument);
  EXPECT_THROW(D.push_back(I, big, I), std::invalid_argument);
  EXPECT_THROW(D.push_back(I, I, arma::zeros(2, 3)), std::invalid_argument);
  EXPECT_TRUE(D.mNonzero.empty() && D.mExps.empty());

  MatrixExpDoubleFrechet empty{arma::mat()};
  empty.push_back(arma::mat(), arma::mat(), arma::mat());
  ASSERT_EQ(empty.mNonzero.size(), 1u);
  EXPECT_FALSE(empty.mNonzero[0]);
  EXPECT_EQ(empty(1.0, 0).n_elem, 0u);
}
