// First directional derivatives of exp(A t), through exp([[A, E], [0, A]] t).
#ifndef VELMORA_MATEXP_MATRIXEXPFRECHET_H
#define VELMORA_MATEXP_MATRIXEXPFRECHET_H

#include <vector>

#include "MatrixExp.h"

class MatrixExpFrechet {
 public:
  std::vector<bool> mNonzero;
  std::vector<MatrixExp> mExps;
  arma::mat mA;
  unsigned mN;

  explicit MatrixExpFrechet(const arma::mat& A);
  void push_back(const arma::mat& E);
  arma::mat operator()(double t, unsigned k) const;
};

#endif
