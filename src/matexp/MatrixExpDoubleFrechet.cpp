// Second derivative of exp(A(p) t) in p_i, p_j: the upper-right block of exp(M t) with
// M = [[A, E1, E2, E12], [0, A, 0, E2], [0, 0, A, E1], [0, 0, 0, A]],
// where E1 = dA/dp_i, E2 = dA/dp_j, E12 = d2A/dp_i dp_j; it equals L2(A; E1, E2) + L(A, E12).
#include "MatrixExpDoubleFrechet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "frechetJet.h"

namespace {

// Exact test: NaN != 0, so a NaN direction is kept and poisons its derivative instead of vanishing.
bool hasNonzero(const arma::mat& E) {
  return std::any_of(E.begin(), E.end(), [](double x) { return x != 0.0; });
}

}  // namespace

MatrixExpDoubleFrechet::MatrixExpDoubleFrechet(const arma::mat& A)
    : mA(A), mN(A.n_rows), mEigen(A) {
  if (!A.is_square())
    throw std::invalid_argument("MatrixExpDoubleFrechet: base matrix must be square, got " +
                                std::to_string(A.n_rows) + "x" + std::to_string(A.n_cols));
}

void MatrixExpDoubleFrechet::push_back(const arma::mat& E1, const arma::mat& E2,
                                       const arma::mat& E12) {
  for (const arma::mat* E : {&E1, &E2, &E12})
    if (E->n_rows != mN || E->n_cols != mN)
      throw std::invalid_argument("MatrixExpDoubleFrechet: directions must be " +
                                  std::to_string(mN) + "x" + std::to_string(mN) + ", got " +
                                  std::to_string(E->n_rows) + "x" + std::to_string(E->n_cols));
  // L2(A; E1, E2) vanishes as soon as one first direction does; then only E12 can contribute.
  if (!((hasNonzero(E1) && hasNonzero(E2)) || hasNonzero(E12))) {
    mExps.emplace_back(arma::mat(), 0.0);
    mNonzero.push_back(false);
    mInBasis.emplace_back();
    return;
  }
  if (mEigen.usable() && E1.is_finite() && E2.is_finite() && E12.is_finite())
    mInBasis.push_back(basisDirections{mEigen.toBasis(E1), mEigen.toBasis(E2),
                                       hasNonzero(E12) ? mEigen.toBasis(E12) : basisDirection()});
  else
    mInBasis.emplace_back();
  const arma::uword d = mN;
  arma::mat M(4 * d, 4 * d, arma::fill::zeros);
  auto block = [&M, d](arma::uword r, arma::uword c) {
    return M.submat(r * d, c * d, r * d + d - 1, c * d + d - 1);
  };
  for (arma::uword b = 0; b < 4; ++b) block(b, b) = mA;
  block(0, 1) = E1;
  block(2, 3) = E1;
  block(0, 2) = E2;
  block(1, 3) = E2;
  block(0, 3) = E12;
  mExps.emplace_back(M);
  mNonzero.push_back(true);
}

arma::mat MatrixExpDoubleFrechet::operator()(double t, unsigned k) const {
  if (!mNonzero.at(k)) return arma::zeros(mN, mN);
  const basisDirections& b = mInBasis[k];
  if (!b.E1.empty() && std::isfinite(t)) return mEigen.second(t, b.E1, b.E2, b.E12);
  if (mN == 1) {
    // Scalars commute: M t = a t I + N with N nilpotent, whose only path from the first to the
    // last index of length two is e1 t e2 t twice: the corner is e^{a t} (e12 t + e1 e2 t^2).
    const arma::mat& M = mExps[k].mA;
    const double a = M(0, 0), e1 = M(0, 1), e2 = M(0, 2), e12 = M(0, 3);
    const double value = std::exp(a * t) * (e12 * t + e1 * e2 * t * t);
    if (std::isfinite(value)) return arma::mat(1, 1, arma::fill::value(value));
  } else {
    const MatrixExp& e = mExps[k];
    const arma::uword n = mN;
    auto block = [&e, n](arma::uword c) { return e.mA.submat(0, c * n, n - 1, c * n + n - 1); };
    arma::mat L;
    if (frechetJetExp(mA, block(1), block(2), block(3), t, e.mNorm, L)) return L;
  }
  const arma::mat F = mExps[k](t);
  return F.submat(0, 3 * mN, mN - 1, 4 * mN - 1);
}
