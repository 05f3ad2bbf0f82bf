// Lyapunov equations A X + X A' = B in the eigen basis of A, O(n^3) each after one O(n^3)
// decomposition: with A = V diag(l) V^-1, X = V ((V^-1 B V^-T) / (l_i + l_j)) V^T. Real
// arithmetic when every eigenvalue is real. The basis serves only when it is well conditioned
// (eigenBasis, usable()); a defective or nearly defective A, or l_i + l_j near zero against
// the spectrum, is left to the Kronecker-sum solve, whose accuracy the basis then could not match.
#ifndef VELMORA_FILTER_LYAPUNOVEIGEN_H
#define VELMORA_FILTER_LYAPUNOVEIGEN_H

#include "../common/MatrixLib.h"

class lyapunovEigen {
 public:
  explicit lyapunovEigen(const arma::mat& A);
  bool usable() const { return mUsable; }
  // X with A X + X A' = B; only when usable().
  arma::mat solve(const arma::mat& B) const;

 private:
  bool mUsable = false;
  bool mReal = false;
  arma::mat mV, mVinv, mScale;        // real eigenvalues: 1 / (l_i + l_j)
  arma::cx_mat mCV, mCVinv, mCScale;  // complex pairs
};

#endif
