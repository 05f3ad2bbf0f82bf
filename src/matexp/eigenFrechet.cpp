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

// exp[z, w] = e^((z + w)/2) sinh((z - w)/2) / ((z - w)/2). Far apart (a fast decay beside a
// slow one over a long step) the factors overflow and underflow, infinity times a denormal,
// while the quotient of differences has nothing to cancel: one exponential dominates.
cx expDivided(cx z, cx w) {
  const cx h = 0.5 * (z - w);
  if (std::abs(std::real(h)) > 300.0) return (std::exp(z) - std::exp(w)) / (z - w);
  return std::exp(0.5 * (z + w)) * sinhc(h);
}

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

namespace {

// exp[z, w] on real points from the larger point's exponential ez: e^z expm1(w - z) / (w - z)
// for w <= z holds no cancellation and costs one function call, where the sinh form costs two.
// Far apart, as expDivided.
double expDividedReal(double z, double w, double ez, double ew) {
  if (w > z) {
    std::swap(z, w);
    std::swap(ez, ew);
  }
  const double d = w - z;
  if (d < -600.0) return (ez - ew) / (z - w);
  return d == 0.0 ? ez : ez * (std::expm1(d) / d);
}

// C = X Y on 2 x 2 column-major arrays
inline void product2(const double* X, const double* Y, double* C) {
  C[0] = X[0] * Y[0] + X[2] * Y[1];
  C[1] = X[1] * Y[0] + X[3] * Y[1];
  C[2] = X[0] * Y[2] + X[2] * Y[3];
  C[3] = X[1] * Y[2] + X[3] * Y[3];
}

// The Daleckii-Krein sums in the basis, for a real or a complex spectrum; products by hand, as
// the library's complex elementwise products run on OpenMP threads whose start costs more than
// a small matrix's product.
template <class T>
arma::Mat<T> firstInBasis(const arma::Mat<T>& first, const arma::Mat<T>& E) {
  arma::Mat<T> X(arma::size(E));
  for (arma::uword i = 0; i < X.n_elem; ++i) X[i] = first[i] * E[i];
  return X;
}

template <class T>
arma::Mat<T> secondInBasis(const arma::Mat<T>& first, const arma::Cube<T>& second,
                           const arma::Mat<T>& E1, const arma::Mat<T>& E2,
                           const arma::Mat<T>& E12) {
  const arma::uword n = first.n_rows;
  arma::Mat<T> X = E12.is_empty() ? arma::Mat<T>(n, n, arma::fill::zeros) : firstInBasis(first, E12);
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      T s = 0.0;
      for (arma::uword k = 0; k < n; ++k)
        s += (E1.at(i, k) * E2.at(k, j) + E2.at(i, k) * E1.at(k, j)) * second.at(i, j, k);
      X.at(i, j) += s;
    }
  return X;
}

// real(V X W) by hand: the library hands complex products of any size to BLAS, whose call costs
// more than a small product, and only the real part is wanted.
arma::mat realProduct(const arma::cx_mat& V, const arma::cx_mat& X, const arma::cx_mat& W) {
  const arma::uword n = X.n_rows;
  arma::cx_mat VX(n, n);
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      cx s = 0.0;
      for (arma::uword k = 0; k < n; ++k) s += V.at(i, k) * X.at(k, j);
      VX.at(i, j) = s;
    }
  arma::mat out(n, n);
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      double s = 0.0;
      for (arma::uword k = 0; k < n; ++k)
        s += VX.at(i, k).real() * W.at(k, j).real() - VX.at(i, k).imag() * W.at(k, j).imag();
      out.at(i, j) = s;
    }
  return out;
}

}  // namespace

// n = 1 has its closed forms in the callers.
eigenFrechet::eigenFrechet(const arma::mat& A)
    : mBasis(A.n_rows > 1 ? A : arma::mat()), mT(std::numeric_limits<double>::quiet_NaN()) {
  if (mBasis.usable && mBasis.real) {
    mV = arma::real(mBasis.V);
    mVinv = arma::real(mBasis.Vinv);
  }
}

basisDirection eigenFrechet::toBasis(const arma::mat& E) const {
  if (mBasis.real) return basisDirection{mVinv * E * mV, arma::cx_mat()};
  return basisDirection{arma::mat(),
                        mBasis.Vinv * arma::cx_mat(E, arma::zeros(arma::size(E))) * mBasis.V};
}

// A caller of the first order alone (the reverse pass, one length after another) skips the
// second-order table, the larger part of the cost.
void eigenFrechet::tablesAt(double t, bool withSecond) const {
  if (t == mT && (mHasSecond || !withSecond)) return;
  const arma::uword n = mBasis.l.n_elem;
  const arma::cx_vec z = mBasis.l * t;
  mCFirst.set_size(n, n);
  if (withSecond) mCSecond.set_size(n, n, n);
  // divided differences are symmetric in their points: each set of points once
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i <= j; ++i) {
      mCFirst(i, j) = mCFirst(j, i) = t * expDivided(z(i), z(j));
      if (!withSecond) continue;
      for (arma::uword k = i; k <= j; ++k) {
        const cx g = (t * t) * expDivided(z(i), z(k), z(j));
        // every arrangement of i <= k <= j as (row, column, middle)
        mCSecond(i, j, k) = mCSecond(j, i, k) = mCSecond(i, k, j) = mCSecond(k, i, j) =
            mCSecond(k, j, i) = mCSecond(j, k, i) = g;
      }
    }
  if (mBasis.real) {
    mFirst = arma::real(mCFirst);
    if (withSecond) mSecond = arma::real(mCSecond);
  }
  mT = t;
  mHasSecond = withSecond;
}

// Two components with a real spectrum, the common case of a long series whose every step length
// is new, on the stack and without the tables; otherwise through them.
void eigenFrechet::addFirst(double t, const arma::mat& E, arma::mat& out) const {
  if (mBasis.real && E.n_rows == 2) {
    const double* V = mV.memptr();
    const double* Vinv = mVinv.memptr();
    const double l0 = mBasis.l[0].real() * t, l1 = mBasis.l[1].real() * t;
    const double e0 = std::exp(l0), e1 = std::exp(l1);
    const double f01 = t * expDividedReal(l0, l1, e0, e1);
    const double F[4] = {t * e0, f01, f01, t * e1};
    double X[4], Y[4];
    product2(Vinv, E.memptr(), X);
    product2(X, V, Y);
    for (int e = 0; e < 4; ++e) Y[e] *= F[e];
    product2(V, Y, X);
    product2(X, Vinv, Y);
    double* o = out.memptr();
    for (int e = 0; e < 4; ++e) o[e] += Y[e];
    return;
  }
  out += first(t, toBasis(E));
}

arma::mat eigenFrechet::first(double t, const basisDirection& E) const {
  tablesAt(t, false);
  if (mBasis.real) return mV * firstInBasis(mFirst, E.real) * mVinv;
  return realProduct(mBasis.V, firstInBasis(mCFirst, E.complex), mBasis.Vinv);
}

arma::mat eigenFrechet::second(double t, const basisDirection& E1, const basisDirection& E2,
                               const basisDirection& E12) const {
  tablesAt(t, true);
  if (mBasis.real)
    return mV * secondInBasis(mFirst, mSecond, E1.real, E2.real, E12.real) * mVinv;
  return realProduct(mBasis.V,
                     secondInBasis(mCFirst, mCSecond, E1.complex, E2.complex, E12.complex),
                     mBasis.Vinv);
}
