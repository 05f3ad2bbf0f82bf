// A = V diag(l) V^-1 where that basis is well conditioned, so that functions of A and their
// derivatives can be taken eigenvalue by eigenvalue without losing more than cond(V)^2 eps. A
// defective or nearly defective A (V nearly singular) gets no basis; callers keep their
// general path for it.
#ifndef VELMORA_MATEXP_EIGENBASIS_H
#define VELMORA_MATEXP_EIGENBASIS_H

#include "../common/MatrixLib.h"

struct eigenBasis {
  // Largest condition number (1-norm, unit eigenvector columns) that a basis may have: its
  // errors grow as its square, and 100 keeps them within 1e-12 of the general paths.
  static constexpr double kMaxCondition = 100.0;

  bool usable = false;
  bool real = false;  // l, V and Vinv with zero imaginary parts
  arma::cx_vec l;
  arma::cx_mat V, Vinv;

  eigenBasis() = default;
  explicit eigenBasis(const arma::mat& A);
};

// Largest absolute column sum, by hand: the library's norm of a complex matrix runs on OpenMP
// threads, whose start costs far more than a small matrix's sum.
double complexNorm1(const arma::cx_mat& X);

#endif
