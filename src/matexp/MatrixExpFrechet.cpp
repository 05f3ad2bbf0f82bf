// Derivative of exp(A t) in direction E: exp([[A, E], [0, A]] t) = [[e^At, L(t)], [0, e^At]],
// L(t) = int_0^t e^{A(t-u)} E e^{Au} du.
#include "MatrixExpFrechet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "frechetJet.h"

namespace {

// Exact test: NaN != 0, so a NaN direction is kept and poisons its derivative instead of vanishing.
bool isExactlyZero(const arma::mat& E) {
  return std::none_of(E.begin(), E.end(), [](double x) { return x != 0.0; });
}

}  // namespace

MatrixExpFrechet::MatrixExpFrechet(const arma::mat& A)
    : mA(A), mN(A.n_rows), mEigen(A) {
  if (!A.is_square())
    throw std::invalid_argument("MatrixExpFrechet: base matrix must be square, got " +
                                std::to_string(A.n_rows) + "x" + std::to_string(A.n_cols));
}

void MatrixExpFrechet::push_back(const arma::mat& E) {
  if (E.n_rows != mN || E.n_cols != mN)
    throw std::invalid_argument("MatrixExpFrechet: direction must be " + std::to_string(mN) + "x" +
                                std::to_string(mN) + ", got " + std::to_string(E.n_rows) + "x" +
                                std::to_string(E.n_cols));
  if (isExactlyZero(E)) {
    mExps.emplace_back(arma::mat(), 0.0);
    mNonzero.push_back(false);
    mInBasis.emplace_back();
    return;
  }
  mInBasis.push_back(mEigen.usable() && E.is_finite() ? mEigen.toBasis(E) : basisDirection());
  const arma::uword d = mN;
  arma::mat M(2 * d, 2 * d, arma::fill::zeros);
  M.submat(0, 0, d - 1, d - 1) = mA;
  M.submat(d, d, 2 * d - 1, 2 * d - 1) = mA;
  M.submat(0, d, d - 1, 2 * d - 1) = E;
  mExps.emplace_back(M);
  mNonzero.push_back(true);
}

arma::mat MatrixExpFrechet::operator()(double t, unsigned k) const {
  if (!mNonzero.at(k)) return arma::zeros(mN, mN);
  if (!mInBasis[k].empty() && std::isfinite(t)) return mEigen.first(t, mInBasis[k]);
  // n = 1: the dense 2 x 2 exponential is in closed form
  if (mN > 1) {
    const MatrixExp& e = mExps[k];
    arma::mat L;
    if (frechetJetExp(mA, e.mA.submat(0, mN, mN - 1, 2 * mN - 1), arma::mat(), arma::mat(), t,
                      e.mNorm, L))
      return L;
  }
  const arma::mat F = mExps[k](t);
  return F.submat(0, mN, mN - 1, 2 * mN - 1);
}
