// Second directional derivatives of exp(A(p) t): in the eigen basis of A where it is well
// conditioned (eigenFrechet.h), else through a 4 x 4 block-triangular exponential.
#ifndef VELMORA_MATEXP_MATRIXEXPDOUBLEFRECHET_H
#define VELMORA_MATEXP_MATRIXEXPDOUBLEFRECHET_H

#include <vector>

#include "MatrixExp.h"
#include "eigenFrechet.h"

class MatrixExpDoubleFrechet {
 public:
  std::vector<bool> mNonzero;
  std::vector<MatrixExp> mExps;
  arma::mat mA;
  unsigned mN;
  eigenFrechet mEigen;
  // E1, E2, E12 of a pair in the basis (E12 empty when zero); none: the block path
  struct basisDirections {
    basisDirection E1, E2, E12;
  };
  std::vector<basisDirections> mInBasis;

  explicit MatrixExpDoubleFrechet(const arma::mat& A);
  void push_back(const arma::mat& E1, const arma::mat& E2, const arma::mat& E12);
  arma::mat operator()(double t, unsigned k) const;
};

#endif
