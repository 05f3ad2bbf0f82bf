// exp(A t) by the diagonal [6/6] Pade approximant with scaling and squaring.
#include "MatrixExp.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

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

  // q^-1 p = I + 2 q^-1 odd
  arma::mat R = arma::solve(U, V);
  R *= 2.0;
  R.diag() += 1.0;

  for (int k = 0; k < s; ++k) {
    W = R * R;
    R.swap(W);
  }
  return R;
}
