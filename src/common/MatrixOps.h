// Small matrix helpers the core folders share.
#ifndef VELMORA_COMMON_MATRIXOPS_H
#define VELMORA_COMMON_MATRIXOPS_H

#include <algorithm>

#include "MatrixLib.h"

namespace velmora {

// The n x n matrix whose column-major elements are v: the inverse of vectorise.
inline arma::mat unvec(const arma::mat& v, arma::uword n) { return arma::reshape(v, n, n); }

// Every element exactly zero (a NaN is not); structural zeros of derivative records.
inline bool isExactlyZero(const arma::mat& X) { return !arma::any(arma::vectorise(X) != 0.0); }

// The inverse of X into Xinv when it exists and is finite; an empty X is its own inverse.
// inv() of a singular matrix warns before it fails, so an exactly singular one is caught first.
inline bool usableInverse(const arma::mat& X, arma::mat& Xinv) {
  if (X.n_elem == 0) {
    Xinv.reset();
    return true;
  }
  if (arma::det(X) == 0.0) return false;
  return arma::inv(Xinv, X) && Xinv.is_finite();
}

// The slowest rate the inverses of a drift A and of its Kronecker sum K resolve,
// 1 / max(|Ainv|, |Kinv|) in infinity norms: a lower bound for the smallest |eigenvalue| of A and
// of K up to a factor of the dimension.
inline double slowestRate(const arma::mat& Ainv, const arma::mat& Kinv) {
  return 1.0 / std::max(arma::norm(Ainv, "inf"), arma::norm(Kinv, "inf"));
}

}  // namespace velmora

#endif
