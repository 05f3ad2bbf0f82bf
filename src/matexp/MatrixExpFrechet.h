// First directional derivatives of exp(A t): in the eigen basis of A where it is well
// conditioned (eigenFrechet.h), else through exp([[A, E], [0, A]] t).
#ifndef VELMORA_MATEXP_MATRIXEXPFRECHET_H
#define VELMORA_MATEXP_MATRIXEXPFRECHET_H

#include <vector>

#include "MatrixExp.h"
#include "eigenFrechet.h"

class MatrixExpFrechet {
 public:
  std::vector<bool> mNonzero;
  std::vector<MatrixExp> mExps;
  arma::mat mA;
  unsigned mN;
  eigenFrechet mEigen;
  std::vector<basisDirection> mInBasis;  // the directions in the basis; empty: the block path

  explicit MatrixExpFrechet(const arma::mat& A);
  void push_back(const arma::mat& E);
  arma::mat operator()(double t, unsigned k) const;
};

#endif
