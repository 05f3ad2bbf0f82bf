// References for the exponential tests that do not go through the code under test, and the one
// closeness check they share.
#ifndef VELMORA_TESTS_MATEXP_MATEXPREFERENCES_H
#define VELMORA_TESTS_MATEXP_MATEXPREFERENCES_H

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "common/MatrixLib.h"

namespace matexpref {

// sum_k (A t)^k / k! in long double; rounding stays far below double precision for ||A t|| <~ 10.
inline arma::mat taylorExp(const arma::mat& A, double t) {
  const std::size_t d = A.n_rows;
  std::vector<long double> sum(d * d, 0.0L), term(d * d, 0.0L), next(d * d);
  for (std::size_t i = 0; i < d; ++i) sum[i + i * d] = term[i + i * d] = 1.0L;
  for (int k = 1; k < 400; ++k) {
    long double termMax = 0.0L, sumMax = 0.0L;
    for (std::size_t c = 0; c < d; ++c)
      for (std::size_t r = 0; r < d; ++r) {
        long double v = 0.0L;
        for (std::size_t m = 0; m < d; ++m) v += term[r + m * d] * (long double)A(m, c);
        next[r + c * d] = v * t / k;
      }
    term.swap(next);
    for (std::size_t i = 0; i < d * d; ++i) {
      sum[i] += term[i];
      termMax = std::max(termMax, std::fabs(term[i]));
      sumMax = std::max(sumMax, std::fabs(sum[i]));
    }
    if (k > 5 && termMax <= 1e-30L * sumMax) break;
  }
  arma::mat out(d, d);
  for (std::size_t i = 0; i < d * d; ++i) out(i) = (double)sum[i];
  return out;
}

// [[x]]: a 1 x 1 matrix ({{x}} is ambiguous to the matrix library's constructors)
inline arma::mat one(double x) { return arma::mat(1, 1, arma::fill::value(x)); }

// Entries uniform in [-1, 1): mt19937's output sequence is fixed by the standard, distributions
// are not, so the mapping is done by hand.
inline arma::mat randomMatrix(unsigned d, unsigned seed) {
  std::mt19937 gen(seed);
  arma::mat out(d, d);
  for (double& x : out) x = gen() / 4294967296.0 * 2.0 - 1.0;
  return out;
}

// max |got - want| <= rel * max |want| + abs
inline ::testing::AssertionResult near(const arma::mat& got, const arma::mat& want, double rel,
                                       double abs) {
  if (got.n_rows != want.n_rows || got.n_cols != want.n_cols)
    return ::testing::AssertionFailure() << "size " << got.n_rows << "x" << got.n_cols
                                         << " instead of " << want.n_rows << "x" << want.n_cols;
  if (want.n_elem == 0) return ::testing::AssertionSuccess();
  const double err = arma::abs(got - want).max();
  const double bound = rel * arma::abs(want).max() + abs;
  if (err <= bound) return ::testing::AssertionSuccess();  // also false for NaN
  std::ostringstream text;
  text.precision(17);
  text << "max error " << err << " > " << bound << "\ngot\n" << got << "want\n" << want;
  return ::testing::AssertionFailure() << text.str();
}

// |got_ij - want_ij| <= rel * |want_ij| + abs for every entry
inline ::testing::AssertionResult nearEntrywise(const arma::mat& got, const arma::mat& want,
                                                double rel, double abs) {
  if (got.n_rows != want.n_rows || got.n_cols != want.n_cols) return near(got, want, rel, abs);
  for (arma::uword i = 0; i < want.n_elem; ++i)
    if (!(std::abs(got(i) - want(i)) <= rel * std::abs(want(i)) + abs)) {
      std::ostringstream text;
      text.precision(17);
      text << "entry " << i << ": " << got(i) << " instead of " << want(i);
      return ::testing::AssertionFailure() << text.str();
    }
  return ::testing::AssertionSuccess();
}

// [[A, E1], [0, A]]: its exponential holds L(A, E1) in the upper-right block.
inline arma::mat firstOrderBlock(const arma::mat& A, const arma::mat& E1) {
  const arma::uword n = A.n_rows;
  arma::mat M(2 * n, 2 * n, arma::fill::zeros);
  M.submat(0, 0, n - 1, n - 1) = A;
  M.submat(n, n, 2 * n - 1, 2 * n - 1) = A;
  M.submat(0, n, n - 1, 2 * n - 1) = E1;
  return M;
}

// [[A, E1, E2, E12], [0, A, 0, E2], [0, 0, A, E1], [0, 0, 0, A]]: its exponential holds
// L2(A; E1, E2) + L(A, E12) in the upper-right block.
inline arma::mat secondOrderBlock(const arma::mat& A, const arma::mat& E1, const arma::mat& E2,
                                  const arma::mat& E12) {
  const arma::uword n = A.n_rows;
  arma::mat M(4 * n, 4 * n, arma::fill::zeros);
  auto block = [&](arma::uword r, arma::uword c) {
    return M.submat(r * n, c * n, r * n + n - 1, c * n + n - 1);
  };
  for (arma::uword b = 0; b < 4; ++b) block(b, b) = A;
  block(0, 1) = E1;
  block(2, 3) = E1;
  block(0, 2) = E2;
  block(1, 3) = E2;
  block(0, 3) = E12;
  return M;
}

}  // namespace matexpref

#endif
