#include "frechetJet.h"

#include <cmath>
#include <limits>

#include "MatrixExp.h"

namespace {

// An element (X, X1, X2, X12) of the algebra; first order: X2 and X12 stay empty.
struct Jet {
  arma::mat X, X1, X2, X12;
};

Jet times(const Jet& a, const Jet& b, bool second) {
  Jet c;
  c.X = a.X * b.X;
  c.X1 = a.X * b.X1 + a.X1 * b.X;
  if (second) {
    c.X2 = a.X * b.X2 + a.X2 * b.X;
    c.X12 = a.X * b.X12 + a.X1 * b.X2 + a.X2 * b.X1 + a.X12 * b.X;
  }
  return c;
}

Jet scaled(const Jet& a, double c, bool second) {
  Jet r{c * a.X, c * a.X1, arma::mat(), arma::mat()};
  if (second) {
    r.X2 = c * a.X2;
    r.X12 = c * a.X12;
  }
  return r;
}

void subtract(Jet& a, const Jet& b, bool second) {
  a.X -= b.X;
  a.X1 -= b.X1;
  if (second) {
    a.X2 -= b.X2;
    a.X12 -= b.X12;
  }
}

bool finite(const arma::mat& M) { return M.is_empty() || M.is_finite(); }

}  // namespace

bool frechetJetExp(const arma::mat& A, const arma::mat& E1, const arma::mat& E2,
                   const arma::mat& E12, double t, double norm, arma::mat& corner) {
  const bool second = !E2.is_empty();
  const arma::uword n = A.n_rows;
  const double c = std::abs(t * norm);
  if (!std::isfinite(c) || !finite(A) || !finite(E1) || !finite(E2) || !finite(E12)) return false;
  if (c == 0) {
    corner.zeros(n, n);
    return true;
  }
  int s = 0;
  if (c >= 0.25) s = static_cast<int>(std::floor(std::log2(c) + 2));
  const double h = std::ldexp(t, -s);

  const arma::vec& cp = MatrixExp::mC_pm;
  const arma::uword terms = cp.n_elem;
  Jet X{A * h, E1 * h, arma::mat(), arma::mat()};
  if (second) {
    X.X2 = E2 * h;
    X.X12 = E12 * h;
  }
  const Jet X2 = times(X, X, second);
  Jet U = scaled(X2, cp[0], second);
  U.X.diag() += cp[2];
  Jet V = scaled(X2, cp[1], second);
  V.X.diag() += cp[3];
  for (arma::uword i = 4; i < terms; i += 2) {
    U = times(U, X2, second);
    U.X.diag() += cp[i];
    if (i + 1 < terms) {
      V = times(V, X2, second);
      V.X.diag() += cp[i + 1];
    }
  }
  V = times(V, X, second);
  subtract(U, V, second);  // q = even - odd; exp ~ q^-1 p = I + 2 q^-1 odd

  // q R = odd, block by block from the diagonal: q's diagonal block is the denominator of A's
  // own approximant, well conditioned at ||A h|| < 0.5.
  arma::mat W;
  if (!arma::inv(W, U.X)) return false;
  Jet R;
  R.X = W * V.X;
  R.X1 = W * (V.X1 - U.X1 * R.X);
  if (second) {
    R.X2 = W * (V.X2 - U.X2 * R.X);
    R.X12 = W * (V.X12 - U.X1 * R.X2 - U.X2 * R.X1 - U.X12 * R.X);
  }
  R = scaled(R, 2.0, second);
  R.X.diag() += 1.0;
  for (int k = 0; k < s; ++k) R = times(R, R, second);
  corner = second ? R.X12 : R.X1;
  return corner.is_finite();
}
