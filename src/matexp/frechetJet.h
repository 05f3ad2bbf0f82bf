// exp(M t) for the block-triangular matrices of the Frechet derivatives,
//   M = [[A, E1], [0, A]] (first order) or
//   M = [[A, E1, E2, E12], [0, A, 0, E2], [0, 0, A, E1], [0, 0, 0, A]] (second order),
// by the same [6/6] Pade approximant with scaling and squaring as MatrixExp, carried out on the
// distinct n x n blocks only. Such matrices form an algebra: (X, X1, X2, X12) (Y, Y1, Y2, Y12) =
// (XY, XY1 + X1Y, XY2 + X2Y, XY12 + X1Y2 + X2Y1 + X12Y), so a product costs 3 (first order) or 9
// (second order) n x n products instead of one of size 2n or 4n (8 or 64).
#ifndef VELMORA_MATEXP_FRECHETJET_H
#define VELMORA_MATEXP_FRECHETJET_H

#include "../common/MatrixLib.h"

// The upper-right n x n block of exp(M t), where norm is the infinity norm of M (so the scaling
// is that of MatrixExp on M). With E2 and E12 empty, M is the first-order matrix. Returns false
// for non-finite input or result, which the dense evaluation then handles as it always did.
bool frechetJetExp(const arma::mat& A, const arma::mat& E1, const arma::mat& E2,
                   const arma::mat& E12, double t, double norm, arma::mat& corner);

#endif
