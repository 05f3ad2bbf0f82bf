// exp(A t) for a fixed square A and any real t: in closed form for n <= 2 (smallMatrixExp), else
// (and for non-finite A t) by the [6/6] Pade approximant with scaling and squaring.
#ifndef VELMORA_MATEXP_MATRIXEXP_H
#define VELMORA_MATEXP_MATRIXEXP_H

#include "../common/MatrixLib.h"

class MatrixExp {
 public:
  arma::mat mA;
  double mNorm;  // infinity norm of mA, computed once

  // Pade numerator coefficients of degree 6, highest power first; built at library load.
  static const arma::vec mC_pm;

  explicit MatrixExp(const arma::mat& A);
  MatrixExp(const arma::mat& A, double norm);

  arma::mat operator()(double t) const;
  // The same into out, whose memory a caller of the same size reuses.
  void operator()(double t, arma::mat& out) const;
  arma::mat pade(double t) const;  // the general path, whatever the size
};

// Coefficients of the degree-m Pade numerator, highest power first (m + 1 entries).
arma::vec MatrixExpC_pm(unsigned m);

#endif
