// Small matrix helpers the core folders share.
#ifndef VELMORA_COMMON_MATRIXOPS_H
#define VELMORA_COMMON_MATRIXOPS_H

#include "MatrixLib.h"

namespace velmora {

// The n x n matrix whose column-major elements are v: the inverse of vectorise.
inline arma::mat unvec(const arma::mat& v, arma::uword n) { return arma::reshape(v, n, n); }

// Every element exactly zero (a NaN is not); structural zeros of derivative records.
inline bool isExactlyZero(const arma::mat& X) { return !arma::any(arma::vectorise(X) != 0.0); }

}  // namespace velmora

#endif
