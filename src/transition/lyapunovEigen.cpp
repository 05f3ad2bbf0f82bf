#include "lyapunovEigen.h"

#include "../matexp/eigenBasis.h"

#include <algorithm>
#include <cmath>

namespace {

// 1 / (l_i + l_j), false when a sum is zero or tiny against the largest one.
template <class T>
bool scales(const arma::Col<T>& l, arma::Mat<T>& out) {
  const arma::uword n = l.n_elem;
  out.set_size(n, n);
  double largest = 0.0, smallest = arma::datum::inf;
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      const T sum = l(i) + l(j);
      largest = std::max(largest, std::abs(sum));
      smallest = std::min(smallest, std::abs(sum));
      out(i, j) = T(1.0) / sum;
    }
  return smallest > 1e-8 * largest && std::isfinite(largest);
}

}  // namespace

lyapunovEigen::lyapunovEigen(const arma::mat& A) {
  const eigenBasis b(A);
  if (!b.usable) return;
  mReal = b.real;
  if (mReal) {
    mV = arma::real(b.V);
    mVinv = arma::real(b.Vinv);
    mUsable = scales(arma::vec(arma::real(b.l)), mScale);
  } else {
    mCV = b.V;
    mCVinv = b.Vinv;
    mUsable = scales(b.l, mCScale);
  }
}

arma::mat lyapunovEigen::solve(const arma::mat& B) const {
  if (mReal) {
    const arma::mat Y = (mVinv * B * mVinv.t()) % mScale;
    return mV * Y * mV.t();
  }
  arma::cx_mat Y = mCVinv * B * mCVinv.st();
  // by hand for the same reason as complexNorm1: the library's complex Schur product goes parallel
  for (arma::uword i = 0; i < Y.n_elem; ++i) Y(i) *= mCScale(i);
  return arma::real(mCV * Y * mCV.st());
}
