// exp(A t) by the diagonal [6/6] Pade approximant with scaling and squaring.
#include "MatrixExp.h"
#include "smallMatrixExp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

void requireSquare(const arma::mat& A) {
  if (!A.is_square())
    throw std::invalid_argument("MatrixExp: matrix must be square, got " +
                                std::to_string(A.n_rows) + "x" + std::to_string(A.n_cols));
}

// Largest absolute row sum. Unlike a NaN-skipping max, a NaN anywhere makes the norm NaN, so a
// NaN matrix never takes the identity shortcut.
double infinityNorm(const arma::mat& A) {
  if (A.n_elem == 0) return 0.0;
  const arma::vec rowSums = arma::sum(arma::abs(A), 1);
  return rowSums.has_nan() ? arma::datum::nan : rowSums.max();
}

// Solves U X = B in place (B becomes X) by Gaussian elimination with partial pivoting on the raw
// storage: the Pade denominator is small and, with the scaled norm below 0.5, well conditioned,
// so the LAPACK path with its condition estimate buys nothing. Returns false, leaving B in an
// unspecified state, when a pivot is zero, non-finite or tiny against the largest one, the O(d)
// sign of a (numerically) singular denominator; the caller then takes the library's solve.
bool solveSmall(arma::mat& U, arma::mat& B) {
  const arma::uword d = U.n_rows, m = B.n_cols;
  double* u = U.memptr();
  double* b = B.memptr();
  double minPivot = arma::datum::inf, maxPivot = 0.0;
  for (arma::uword k = 0; k < d; ++k) {
    arma::uword p = k;
    double best = std::abs(u[k + k * d]);
    for (arma::uword i = k + 1; i < d; ++i) {
      const double a = std::abs(u[i + k * d]);
      if (a > best) best = a, p = i;
    }
    if (!(best > 0.0) || !std::isfinite(best)) return false;
    minPivot = std::min(minPivot, best);
    maxPivot = std::max(maxPivot, best);
    if (p != k) {
      for (arma::uword j = k; j < d; ++j) std::swap(u[k + j * d], u[p + j * d]);
      for (arma::uword j = 0; j < m; ++j) std::swap(b[k + j * d], b[p + j * d]);
    }
    const double pivot = u[k + k * d];
    for (arma::uword i = k + 1; i < d; ++i) {
      const double f = u[i + k * d] / pivot;
      if (f == 0.0) continue;
      for (arma::uword j = k + 1; j < d; ++j) u[i + j * d] -= f * u[k + j * d];
      for (arma::uword j = 0; j < m; ++j) b[i + j * d] -= f * b[k + j * d];
    }
  }
  if (minPivot <= std::numeric_limits<double>::epsilon() * maxPivot) return false;
  for (arma::uword j = 0; j < m; ++j) {
    double* x = b + j * d;
    for (arma::uword i = d; i-- > 0;) {
      double sum = x[i];
      for (arma::uword l = i + 1; l < d; ++l) sum -= u[i + l * d] * x[l];
      x[i] = sum / u[i + i * d];
    }
  }
  return B.is_finite();
}

}  // namespace

arma::vec MatrixExpC_pm(unsigned m) {
  arma::vec c(m + 1);
  c(m) = 1.0;
  // coefficient of x^k sits at index m - k; c_{k+1} / c_k = (m - k) / ((2m - k)(k + 1))
  for (unsigned i = m, j = 1; i >= 1; --i, ++j)
    c(i - 1) = c(i) * i / (static_cast<double>(m + i) * j);
  return c;
}

const arma::vec MatrixExp::mC_pm = MatrixExpC_pm(6);

MatrixExp::MatrixExp(const arma::mat& A) : mA(A), mNorm(0.0) {
  requireSquare(A);
  mNorm = infinityNorm(A);
}

MatrixExp::MatrixExp(const arma::mat& A, double norm) : mA(A), mNorm(norm) { requireSquare(A); }

arma::mat MatrixExp::operator()(double t) const {
  arma::mat R;
  (*this)(t, R);
  return R;
}

void MatrixExp::operator()(double t, arma::mat& out) const {
  if (t * mNorm == 0) {
    out.eye(mA.n_rows, mA.n_rows);
  } else if (!smallMatrixExp(mA, t, out)) {
    out = pade(t);
  }
}

arma::mat MatrixExp::pade(double t) const {
  const arma::uword d = mA.n_rows;
  const double c = std::abs(t * mNorm);
  if (c == 0) return arma::eye(d, d);

  // Scale so that ||A h||_inf lies in [0.25, 0.5), where [6/6] is exact to rounding. An infinite
  // c has no finite s; it is left unscaled and yields a non-finite result like a NaN c does.
  int s = 0;
  if (c >= 0.25 && c <= std::numeric_limits<double>::max())
    s = static_cast<int>(std::floor(std::log2(c) + 2));
  const double h = std::ldexp(t, -s);  // t / 2^s, exact

  const arma::vec& cp = mC_pm;
  const arma::uword n = cp.n_elem;
  const arma::mat X = mA * h;
  const arma::mat X2 = X * X;

  // Horner in X^2 for the even part U and the odd part V / X; W is the one work buffer.
  arma::mat U = cp[0] * X2;
  U.diag() += cp[2];
  arma::mat V = cp[1] * X2;
  V.diag() += cp[3];
  arma::mat W(d, d);
  for (arma::uword i = 4; i < n; i += 2) {
    W = U * X2;
    W.diag() += cp[i];
    U.swap(W);
    if (i + 1 < n) {
      W = V * X2;
      W.diag() += cp[i + 1];
      V.swap(W);
    }
  }
  W = V * X;
  V.swap(W);
  U -= V;  // q(X) = even - odd, p(X) = even + odd = q(X) + 2 odd

  // q^-1 p = I + 2 q^-1 odd. A suspect denominator goes to the library's solve, which warns
  // about a singular system or fails with its own error exactly as it always did.
  arma::mat R = V;
  W = U;
  if (!solveSmall(W, R)) R = arma::solve(U, V);
  R *= 2.0;
  R.diag() += 1.0;

  for (int k = 0; k < s; ++k) {
    W = R * R;
    R.swap(W);
  }
  return R;
}
