#include "eigenFrechet.h"

#include <cmath>
#include <limits>
#include <utility>

namespace {

using cx = std::complex<double>;

// sinh(x) / x; its series below |x| = 0.1, where the quotient would cancel, to 1e-17.
cx sinhc(cx x) {
  if (std::abs(x) < 0.1) {
    const cx x2 = x * x;
    return 1.0 + x2 / 6.0 * (1.0 + x2 / 20.0 * (1.0 + x2 / 42.0 * (1.0 + x2 / 72.0)));
  }
  return std::sinh(x) / x;
}

// Terms of the series of exp[z, w, u] about the mean of the points once they lie within
// this distance of each other: each |point - mean| <= 2/3 of it, and 18 terms reach 1e-17.
const double kSeriesSpread = 1.0;
const int kSeriesTerms = 18;

}  // namespace

// exp[z, w] = e^((z + w)/2) sinh((z - w)/2) / ((z - w)/2)
cx expDivided(cx z, cx w) { return std::exp(0.5 * (z + w)) * sinhc(0.5 * (z - w)); }

// exp[a, b, c] = (exp[a, b] - exp[b, c]) / (a - c), with a and c the two points farthest apart;
// close points take e^m sum_j h_j(a - m, b - m, c - m) / (j + 2)!, h_j the complete homogeneous
// symmetric polynomials and m the mean.
cx expDivided(cx a, cx b, cx c) {
  if (std::abs(a - b) > std::abs(a - c)) std::swap(b, c);
  if (std::abs(b - c) > std::abs(a - c)) std::swap(a, b);
  if (std::abs(a - c) >= kSeriesSpread) return (expDivided(a, b) - expDivided(b, c)) / (a - c);
  const cx m = (a + b + c) / 3.0;
  const cx u = a - m, v = b - m, w = c - m;
  // h_j(u), h_j(u, v), h_j(u, v, w) by h_j(x_1..x_r) = h_j(x_1..x_(r-1)) + x_r h_(j-1)(x_1..x_r)
  cx h1 = 1.0, h2 = 1.0, h3 = 1.0;
  cx sum = 0.5;
  double factorial = 2.0;
  for (int j = 1; j <= kSeriesTerms; ++j) {
    h1 *= u;
    h2 = h1 + v * h2;
    h3 = h2 + w * h3;
    factorial *= j + 2.0;
    sum += h3 / factorial;
  }
  return std::exp(m) * sum;
}

// n = 1 has its closed forms in the callers.
eigenFrechet::eigenFrechet(const arma::mat& A)
    : mBasis(A.n_rows > 1 ? A : arma::mat()), mT(std::numeric_limits<double>::quiet_NaN()) {}

arma::cx_mat eigenFrechet::toBasis(const arma::mat& E) const {
  return mBasis.Vinv * arma::cx_mat(E, arma::zeros(arma::size(E))) * mBasis.V;
}

void eigenFrechet::tablesAt(double t) const {
  if (t == mT) return;
  const arma::uword n = mBasis.l.n_elem;
  const arma::cx_vec z = mBasis.l * t;
  mFirst.set_size(n, n);
  mSecond.set_size(n, n, n);
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      mFirst(i, j) = t * expDivided(z(i), z(j));
      for (arma::uword k = 0; k < n; ++k) mSecond(i, j, k) = (t * t) * expDivided(z(i), z(k), z(j));
    }
  mT = t;
}

arma::mat eigenFrechet::back(const arma::cx_mat& X) const {
  return arma::real(mBasis.V * X * mBasis.Vinv);
}

// Elementwise by hand: the library's complex Schur product runs on OpenMP threads, whose start
// costs more than a small matrix's product.
arma::cx_mat eigenFrechet::firstInBasis(const arma::cx_mat& E) const {
  arma::cx_mat X(arma::size(E));
  for (arma::uword i = 0; i < X.n_elem; ++i) X(i) = mFirst(i) * E(i);
  return X;
}

arma::mat eigenFrechet::first(double t, const arma::cx_mat& E) const {
  tablesAt(t);
  return back(firstInBasis(E));
}

arma::mat eigenFrechet::second(double t, const arma::cx_mat& E1, const arma::cx_mat& E2,
                               const arma::cx_mat& E12) const {
  tablesAt(t);
  const arma::uword n = mBasis.l.n_elem;
  arma::cx_mat X = E12.is_empty() ? arma::cx_mat(n, n, arma::fill::zeros) : firstInBasis(E12);
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      cx s = 0.0;
      for (arma::uword k = 0; k < n; ++k)
        s += (E1(i, k) * E2(k, j) + E2(i, k) * E1(k, j)) * mSecond(i, j, k);
      X(i, j) += s;
    }
  return back(X);
}
