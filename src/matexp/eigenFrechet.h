// First and second Frechet derivatives of exp(A t) in the eigen basis of A (Daleckii-Krein):
// with A = V diag(l) V^-1, g(x) = exp(x t) and a direction E written in the basis as
// Eb = V^-1 E V,
//   L(A, E) = V (g[l_i, l_j] Eb_ij) V^-1,
//   L2(A; E1, E2) = V (sum_k (E1b_ik E2b_kj + E2b_ik E1b_kj) g[l_i, l_k, l_j]) V^-1,
// where g[.] are the divided differences of g on the eigenvalues: O(n^3) per direction or pair
// instead of a Pade approximant of size 2n or 4n. Only for bases that eigenBasis accepts.
#ifndef VELMORA_MATEXP_EIGENFRECHET_H
#define VELMORA_MATEXP_EIGENFRECHET_H

#include <complex>

#include "../common/MatrixLib.h"
#include "eigenBasis.h"

// Divided differences of exp: exp[z, w] and exp[z, w, u], accurate also where the points
// (nearly) coincide.
std::complex<double> expDivided(std::complex<double> z, std::complex<double> w);
std::complex<double> expDivided(std::complex<double> z, std::complex<double> w,
                                std::complex<double> u);

// Not for concurrent use: the tables of the last t are kept, as a filter asks for every
// direction at one step length before it moves to the next.
class eigenFrechet {
 public:
  explicit eigenFrechet(const arma::mat& A);
  bool usable() const { return mBasis.usable; }
  // V^-1 E V
  arma::cx_mat toBasis(const arma::mat& E) const;
  // L(A, E) with E in the basis
  arma::mat first(double t, const arma::cx_mat& E) const;
  // L2(A; E1, E2) + L(A, E12) with the directions in the basis; E12 may be empty (zero).
  arma::mat second(double t, const arma::cx_mat& E1, const arma::cx_mat& E2,
                   const arma::cx_mat& E12) const;

 private:
  eigenBasis mBasis;
  mutable double mT;
  mutable arma::cx_mat mFirst;   // g[l_i, l_j]
  mutable arma::cx_cube mSecond;  // g[l_i, l_k, l_j] at (i, j, k)
  void tablesAt(double t) const;
  arma::mat back(const arma::cx_mat& X) const;  // real(V X V^-1)
  arma::cx_mat firstInBasis(const arma::cx_mat& E) const;
};

#endif
