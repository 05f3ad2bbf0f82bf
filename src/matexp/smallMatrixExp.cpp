#include "smallMatrixExp.h"

#include <cmath>

namespace {

// exp([[a, b], [c, d]]) into e (column-major), the entries already multiplied by t.
void exp2x2(double a, double b, double c, double d, double* e) {
  const double m = 0.5 * (a + d), h = 0.5 * (a - d);
  const double bc = b * c;
  const double q = h * h + bc;
  const double em = std::exp(m);
  if (q > 0.0) {
    const double s = std::sqrt(q);
    if (s < 1.0) {
      // no cancellation to fear: cosh s > sinh s >= |h| sinh(s) / s
      const double ch = em * std::cosh(s), sh = em * std::sinh(s) / s;
      e[0] = ch + sh * h;
      e[1] = sh * c;
      e[2] = sh * b;
      e[3] = ch - sh * h;
      return;
    }
    // e^m cosh s +- e^m sinh(s) h / s = (u e^{m+s} + v e^{m-s}) / 2 with u = 1 + h/s,
    // v = 1 - h/s; the smaller of the two as b c / (s (s + |h|)), free of cancellation.
    const double ep = std::exp(m + s), en = std::exp(m - s);
    const double small = bc / (s * (s + std::abs(h))), large = 2.0 - small;
    const double u = h >= 0.0 ? large : small, v = h >= 0.0 ? small : large;
    const double sh = 0.5 * (ep - en) / s;
    e[0] = 0.5 * (u * ep + v * en);
    e[1] = sh * c;
    e[2] = sh * b;
    e[3] = 0.5 * (v * ep + u * en);
    return;
  }
  double co = 1.0, si = 1.0;  // repeated eigenvalue: exp(M) = e^m (I + B)
  if (q < 0.0) {
    const double s = std::sqrt(-q);
    co = std::cos(s);
    si = std::sin(s) / s;
  }
  const double ch = em * co, sh = em * si;
  e[0] = ch + sh * h;
  e[1] = sh * c;
  e[2] = sh * b;
  e[3] = ch - sh * h;
}

}  // namespace

bool smallMatrixExp(const arma::mat& A, double t, arma::mat& out) {
  const arma::uword n = A.n_rows;
  if (n > 2 || n != A.n_cols || n == 0) return false;
  const double* a = A.memptr();
  for (arma::uword i = 0; i < n * n; ++i)
    if (!std::isfinite(a[i] * t)) return false;
  if (out.n_rows != n || out.n_cols != n) out.set_size(n, n);  // a call even where it stands
  if (n == 1) {
    out(0, 0) = std::exp(a[0] * t);
  } else {
    exp2x2(a[0] * t, a[2] * t, a[1] * t, a[3] * t, out.memptr());
  }
  return true;
}
