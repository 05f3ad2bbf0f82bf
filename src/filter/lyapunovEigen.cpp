#include "lyapunovEigen.h"

#include <algorithm>
#include <cmath>

// The solve's error grows with the square of the condition number (X = V Y V^T, Y = V^-1 B V^-T):
// 100 keeps it within 1e-12 of the Kronecker-sum solve.
const double lyapunovEigen::kMaxCondition = 100.0;

namespace {

// Largest absolute column sum, by hand: the library's norm of a complex matrix runs on OpenMP
// threads, whose start costs far more than a small matrix's sum.
double norm1(const arma::cx_mat& X) {
  double largest = 0.0;
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    double sum = 0.0;
    for (arma::uword i = 0; i < X.n_rows; ++i) sum += std::abs(X(i, j));
    largest = std::max(largest, sum);
  }
  return largest;
}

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
  if (!A.is_finite() || A.n_rows == 0) return;
  arma::cx_vec l;
  arma::cx_mat V;
  if (!arma::eig_gen(l, V, A)) return;
  // estimated first, so that a (nearly) singular basis is never inverted
  if (!(arma::rcond(V) * kMaxCondition >= 1.0)) return;
  arma::cx_mat Vinv;
  if (!arma::inv(Vinv, V)) return;
  if (!(norm1(V) * norm1(Vinv) <= kMaxCondition)) return;
  mReal = arma::all(arma::imag(l) == 0.0);
  if (mReal) {
    mV = arma::real(V);
    mVinv = arma::real(Vinv);
    mUsable = scales(arma::vec(arma::real(l)), mScale);
  } else {
    mCV = V;
    mCVinv = Vinv;
    mUsable = scales(l, mCScale);
  }
}

arma::mat lyapunovEigen::solve(const arma::mat& B) const {
  if (mReal) {
    const arma::mat Y = (mVinv * B * mVinv.t()) % mScale;
    return mV * Y * mV.t();
  }
  arma::cx_mat Y = mCVinv * B * mCVinv.st();
  // by hand for the same reason as norm1: the library's complex Schur product goes parallel
  for (arma::uword i = 0; i < Y.n_elem; ++i) Y(i) *= mCScale(i);
  return arma::real(mCV * Y * mCV.st());
}
