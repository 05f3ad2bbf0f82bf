#include "OUparamspace.h"

bool hasNegEigen(const arma::mat& M) {
  const arma::cx_vec values = arma::eig_gen(M);
  for (arma::uword i = 0; i < values.n_elem; ++i) {
    // A NaN real part compares false and so does not count.
    if (values(i).real() < 0.0) return true;
  }
  return false;
}
