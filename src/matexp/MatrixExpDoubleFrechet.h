// Second directional derivatives of exp(A(p) t), through a 4 x 4 block-triangular exponential.
#ifndef VELMORA_MATEXP_MATRIXEXPDOUBLEFRECHET_H
#define VELMORA_MATEXP_MATRIXEXPDOUBLEFRECHET_H

#include <vector>

#include "MatrixExp.h"

class MatrixExpDoubleFrechet {
 public:
  std::vector<bool> mNonzero;
  std::vector<MatrixExp> mExps;
  arma::mat mA;
  unsigned mN;

  explicit MatrixExpDoubleFrechet(const arma::mat& A);
  void push_back(const arma::mat& E1, const arma::mat& E2, const arma::mat& E12);
  arma::mat operator()(double t, unsigned k) const;
};

#endif
