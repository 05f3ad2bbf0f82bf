#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MatexpReferences.h"
#include "matexp/MatrixExp.h"

using matexpref::near;
using matexpref::one;
using matexpref::nearEntrywise;

namespace {

// After scaling, [6/6] is exact to rounding; each squaring adds a few eps.
const double kRel = 1e-13, kAbs = 1e-15;

long double factorial(unsigned n) {
  long double f = 1.0L;
  for (unsigned i = 2; i <= n; ++i) f *= i;
  return f;
}

// A fixture with an exactly representable infinity norm of 1 (row sums 0.875, 0.875, 1), so
// that t = c hits each scaling threshold exactly.
const arma::mat kUnitNorm = {{0.5, -0.25, 0.125}, {-0.375, 0.25, 0.25}, {0.125, 0.5, -0.375}};

}  // namespace

TEST(MatrixExpC_pm, MatchesClosedForm) {
  for (unsigned m : {0u, 1u, 2u, 3u, 6u, 10u}) {
    const arma::vec c = MatrixExpC_pm(m);
    ASSERT_EQ(c.n_elem, m + 1);
    for (unsigned k = 0; k <= m; ++k) {
      // coefficient of x^k of the Pade numerator, stored highest power first
      const double want = (double)(factorial(2 * m - k) * factorial(m) /
                                   (factorial(2 * m) * factorial(k) * factorial(m - k)));
      EXPECT_NEAR(c(m - k), want, kRel * want) << "m " << m << " k " << k;
    }
  }
}

TEST(MatrixExpC_pm, LoadedTableIsDegreeSix) {
  ASSERT_EQ(MatrixExp::mC_pm.n_elem, 7u);
  EXPECT_TRUE(arma::all(MatrixExp::mC_pm == MatrixExpC_pm(6)));
  const double lastFour[] = {1.0 / 66, 5.0 / 44, 1.0 / 2, 1.0};
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_NEAR(MatrixExp::mC_pm(3 + i), lastFour[i], kRel * lastFour[i]) << "index " << 3 + i;
}

TEST(MatrixExp, NormIsLargestAbsoluteRowSum) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    arma::mat A;
    double norm;
  } cases[] = {
      {{{1, -2}, {3, 0.5}}, 3.5},  // row sums 3 and 3.5; the column-sum norm would be 4
      {kUnitNorm, 1.0},
      {one(-4), 4.0},
      {arma::mat(3, 3, arma::fill::zeros), 0.0},
      {arma::mat(), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(MatrixExp(c.A).mNorm, c.norm) << c.A;
  EXPECT_TRUE(std::isnan(MatrixExp(arma::mat{{1, nan}, {0, 1}}).mNorm));  // NaN is not skipped
  EXPECT_EQ(MatrixExp(arma::mat{{1, 2}, {3, 4}}, 0.125).mNorm, 0.125);    // a given norm is kept
}

TEST(MatrixExp, ClosedForms) {
  const double w = 1.3, a = -0.6, p = 0.4, b = 1.5, q = -0.9;
  const auto rotation = [](double angle) {
    return arma::mat{{std::cos(angle), -std::sin(angle)}, {std::sin(angle), std::cos(angle)}};
  };
  struct Case {
    const char* source;
    arma::mat A;
    double t;
    arma::mat want;
  } cases[] = {
      // diagonal: entrywise exp
      {"diagonal", arma::diagmat(arma::vec{0.7, -1.3}), 1.5,
       arma::diagmat(arma::vec{std::exp(1.05), std::exp(-1.95)})},
      {"diagonal, negative t", arma::diagmat(arma::vec{2, 0.5, -3}), -0.8,
       arma::diagmat(arma::vec{std::exp(-1.6), std::exp(-0.4), std::exp(2.4)})},
      // nilpotent: I + A t
      {"nilpotent", {{0, 1}, {0, 0}}, 2.5, {{1, 2.5}, {0, 1}}},
      {"nilpotent, negative t", {{0, 1}, {0, 0}}, -0.1, {{1, -0.1}, {0, 1}}},
      // rotation generator: [[cos wt, -sin wt], [sin wt, cos wt]]
      {"rotation", {{0, -w}, {w, 0}}, 2.0, rotation(w * 2.0)},
      {"rotation, negative t", {{0, -w}, {w, 0}}, -0.7, rotation(-w * 0.7)},
      // Jordan block: e^{at} [[1, t], [0, 1]]
      {"Jordan block", {{a, 1}, {0, a}}, 1.7, std::exp(a * 1.7) * arma::mat{{1, 1.7}, {0, 1}}},
      // upper triangular: off-diagonal b (e^{pt} - e^{qt}) / (p - q)
      {"triangular", {{p, b}, {0, q}}, 1.1,
       {{std::exp(p * 1.1), b * (std::exp(p * 1.1) - std::exp(q * 1.1)) / (p - q)},
        {0, std::exp(q * 1.1)}}},
      {"1x1", one(-0.4), 3.0, one(std::exp(-1.2))},
      // |a t| = 40 needs s = 7; unscaled [6/6] would be off by orders of magnitude
      {"1x1, deep scaling", one(40), 1.0, one(std::exp(40.0))},
      {"1x1, deep scaling, decay", one(8), -5.0, one(std::exp(-40.0))},
      {"0x0", arma::mat(), 1.0, arma::mat()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(nearEntrywise(MatrixExp(c.A)(c.t), c.want, kRel, kAbs)) << c.source;
}

// The identity shortcut returns the identity itself, not an approximation of it.
TEST(MatrixExp, ZeroArgumentGivesTheIdentityExactly) {
  struct Case {
    arma::mat A;
    double t;
  } cases[] = {
      {matexpref::randomMatrix(3, 11), 0.0}, {matexpref::randomMatrix(2, 12), -0.0},
      {arma::mat(4, 4, arma::fill::zeros), 7.5}, {one(0), -2.0}, {arma::mat(), 0.0},
  };
  for (const Case& c : cases) {
    const arma::mat R = MatrixExp(c.A)(c.t);
    ASSERT_EQ(R.n_rows, c.A.n_rows);
    ASSERT_EQ(R.n_cols, c.A.n_rows);
    EXPECT_TRUE(arma::all(arma::vectorise(R == arma::eye(c.A.n_rows, c.A.n_rows)))) << R;
  }
}

// c = |t| ||A||: below 0.25 no scaling; 0.25 enters the scaling branch with s = 0; 0.5, 1, 3, 10
// give s = 1, 2, 3, 5. Every branch and both signs of t against the Taylor series.
TEST(MatrixExp, ScalingThresholdsAgainstTaylorSeries) {
  ASSERT_EQ(MatrixExp(kUnitNorm).mNorm, 1.0);
  const MatrixExp E(kUnitNorm);
  for (double c : {0.2, 0.25, 0.3, 0.5, 1.0, 3.0, 10.0})
    for (double t : {c, -c})
      EXPECT_TRUE(near(E(t), matexpref::taylorExp(kUnitNorm, t), kRel, kAbs)) << "t " << t;

  const arma::mat B = matexpref::randomMatrix(4, 5);
  for (double t : {0.05, -1.7, 2.9})
    EXPECT_TRUE(near(MatrixExp(B)(t), matexpref::taylorExp(B, t), kRel, kAbs)) << "t " << t;
}

TEST(MatrixExp, NonSquareMatrixIsRejected) {
  EXPECT_THROW(MatrixExp(arma::mat(2, 3, arma::fill::zeros)), std::invalid_argument);
  EXPECT_THROW(MatrixExp(arma::mat(3, 2, arma::fill::ones), 0.0), std::invalid_argument);
  EXPECT_THROW(MatrixExp(arma::mat(1, 0)), std::invalid_argument);
}

// Non-finite input never yields a finite answer: either non-finite entries or the linear
// solver's own failure (whose singularity warnings are kept off the test log).
TEST(MatrixExp, NonFiniteInputGivesNoFiniteAnswer) {
  struct QuietCerr {
    std::ostringstream sink;
    std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
    ~QuietCerr() { std::cerr.rdbuf(saved); }
  } quiet;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    arma::mat A;
    double t;
  } cases[] = {
      {kUnitNorm, nan}, {kUnitNorm, inf}, {kUnitNorm, -inf},
      {{{1, nan}, {0, 1}}, 1.0}, {{{1, nan}, {0, 1}}, 0.0}, {{{1, inf}, {0, 1}}, 0.5},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_TRUE(MatrixExp(c.A)(c.t).has_nonfinite()) << "t " << c.t << "\n" << c.A;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("solve():", 0), 0u) << e.what();
    }
  }
}

namespace {

// The evaluation as it was with the library's default solve (condition estimate included): the
// reference for values, warnings and errors of the faster solve.
arma::mat padeWithLibrarySolve(const arma::mat& A, double t) {
  const arma::uword d = A.n_rows;
  const double c = std::abs(t * MatrixExp(A).mNorm);
  if (c == 0) return arma::eye(d, d);
  int s = 0;
  if (c >= 0.25 && c <= std::numeric_limits<double>::max())
    s = static_cast<int>(std::floor(std::log2(c) + 2));
  const arma::vec& cp = MatrixExp::mC_pm;
  const arma::mat X = A * std::ldexp(t, -s), X2 = X * X, I = arma::eye(d, d);
  const arma::mat U = cp[0] * X2 * X2 * X2 + cp[2] * X2 * X2 + cp[4] * X2 + cp[6] * I;
  const arma::mat V = (cp[1] * X2 * X2 + cp[3] * X2 + cp[5] * I) * X;
  arma::mat R = 2.0 * arma::solve(U - V, V) + I;
  for (int k = 0; k < s; ++k) R = R * R;
  return R;
}

struct Outcome {
  arma::mat value;
  std::string error, warnings;
};

template <class F>
Outcome run(F f) {
  Outcome out;
  std::ostringstream sink;
  std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
  try {
    out.value = f();
  } catch (const std::runtime_error& e) {
    out.error = e.what();
  }
  std::cerr.rdbuf(saved);
  out.warnings = sink.str();
  return out;
}

}  // namespace

// Values to rounding, and the same warnings and errors where the denominator is unusable.
TEST(MatrixExp, AgreesWithTheLibrarySolveIncludingItsFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  arma::arma_rng::set_seed(17);
  struct Case {
    arma::mat A;
    double t;
  };
  std::vector<Case> cases = {
      {kUnitNorm, nan}, {kUnitNorm, inf}, {kUnitNorm, -inf}, {{{1, nan}, {0, 1}}, 1.0},
      {{{1, inf}, {0, 1}}, 0.5}, {arma::mat{2.0}, 3.0}, {{{0, 1}, {0, 0}}, 7.0},
  };
  for (arma::uword d = 1; d <= 8; ++d)
    for (double t : {-2.5, 0.01, 0.3, 1.0, 40.0}) cases.push_back({arma::randn(d, d), t});
  int failures = 0;
  for (const Case& c : cases) {
    const Outcome want = run([&] { return padeWithLibrarySolve(c.A, c.t); });
    const Outcome got = run([&] { return MatrixExp(c.A)(c.t); });
    failures += !want.error.empty() || !want.warnings.empty();
    EXPECT_EQ(got.error, want.error) << c.A << " t " << c.t;
    EXPECT_EQ(got.warnings, want.warnings) << c.A << " t " << c.t;
    if (!want.error.empty() || !got.error.empty()) continue;
    ASSERT_EQ(arma::size(got.value), arma::size(want.value));
    for (arma::uword i = 0; i < want.value.n_elem; ++i) {
      const double w = want.value(i), g = got.value(i);
      if (!std::isfinite(w)) {
        EXPECT_EQ(std::isnan(g), std::isnan(w)) << "entry " << i << " t " << c.t;
        continue;
      }
      EXPECT_NEAR(g, w, 1e-12 * std::max(1.0, arma::abs(want.value).max()))
          << "entry " << i << " t " << c.t << "\n" << c.A;
    }
  }
  EXPECT_GT(failures, 0);  // the table reaches the library's failure paths
}
