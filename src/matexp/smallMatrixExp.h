// exp(A t) in closed form for 1 x 1 and 2 x 2 matrices: a scalar exponential, and for 2 x 2
// exp(M) = e^m (c(s) I + S(s) B) with M = A t = m I + B, B^2 = q I, q = ((a - d) / 2)^2 + b c,
// where c, S are cosh, sinh(s)/s (q = s^2 > 0), cos, sin(s)/s (q = -s^2 < 0) or 1, 1 (q = 0).
#ifndef VELMORA_MATEXP_SMALLMATRIXEXP_H
#define VELMORA_MATEXP_SMALLMATRIXEXP_H

#include "../common/MatrixLib.h"

// Writes exp(A t) into out and returns true when A is 1 x 1 or 2 x 2 and A t is finite;
// returns false (out untouched) otherwise.
bool smallMatrixExp(const arma::mat& A, double t, arma::mat& out);

#endif
