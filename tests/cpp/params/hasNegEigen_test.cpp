/*
 * Pins down the sign test on eigenvalue real parts: a matrix counts as negative only when some
 * real part is strictly below zero, so zero and purely imaginary eigenvalues give false, as does
 * an empty matrix. Input that cannot be decomposed must throw instead of yielding an answer.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ParamsTestUtil.h"
#include "params/OUparamspace.h"

using paramstest::col;
using paramstest::throwsWithPrefix;

// Eigenvalues known by construction: triangular (the diagonal), rotations a +- b i, and a
// similarity transform S D S^-1 of a diagonal D.
TEST(hasNegEigen, Table) {
  // The determinant is 1 * (1 - 3) - 2 * 0.5 = -3, so the inverse exists; the columns are not
  // orthogonal, so the products below are not symmetric.
  const arma::mat S = {{1.0, 2.0, 0.0}, {0.5, 1.0, 1.0}, {0.0, 3.0, 1.0}};
  // The -1e-12 row leaves no room for a tolerance that large around zero.
  const struct {
    const char* name;
    arma::mat M;
    bool negative;
  } cases[] = {
      {"empty", arma::mat(0, 0), false},
      {"1x1 negative", col({-1e-12}), true},
      {"1x1 zero", col({0.0}), false},
      {"1x1 positive", col({2.0}), false},
      {"diag(1, -0.5)", {{1.0, 0.0}, {0.0, -0.5}}, true},
      {"diag(1, 0)", {{1.0, 0.0}, {0.0, 0.0}}, false},
      {"triangular, large coupling", {{1.0, 100.0}, {0.0, -1e-3}}, true},
      {"+-i", {{0.0, -1.0}, {1.0, 0.0}}, false},
      {"-0.1 +- i", {{-0.1, -1.0}, {1.0, -0.1}}, true},
      {"0.2 +- 3i", {{0.2, -3.0}, {3.0, 0.2}}, false},
      {"S diag(2, 0.5, -0.01) S^-1", S * arma::diagmat(arma::vec{2.0, 0.5, -0.01}) * arma::inv(S),
       true},
      {"S diag(2, 0.5, 0.01) S^-1", S * arma::diagmat(arma::vec{2.0, 0.5, 0.01}) * arma::inv(S),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasNegEigen(c.M), c.negative) << c.name;
}

TEST(hasNegEigen, Errors) {
  EXPECT_TRUE(throwsWithPrefix([] { hasNegEigen(arma::mat(2, 3, arma::fill::ones)); },
                               "eig_gen():"));
  // The diagonal is finite and positive, so the NaN above it must raise the error, not pass as a
  // false result.
  const arma::mat withNaN = {{1.0, std::numeric_limits<double>::quiet_NaN()}, {0.0, 1.0}};
  EXPECT_TRUE(throwsWithPrefix([&] { hasNegEigen(withNaN); }, "eig_gen():"));
}
