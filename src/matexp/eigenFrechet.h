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

// A direction written in the basis: real for a real spectrum (then the basis is real too), else
// complex. Empty: zero.
struct basisDirection {
  arma::mat real;
  arma::cx_mat complex;
  bool empty() const { return real.is_empty() && complex.is_empty(); }
};

// Not for concurrent use: the tables of the last t are kept, as a filter asks for every
// direction at one step length before it moves to the next.
class eigenFrechet {
 public:
  explicit eigenFrechet(const arma::mat& A);
  bool usable() const { return mBasis.usable; }
  // V^-1 E V
  basisDirection toBasis(const arma::mat& E) const;
  // L(A, E) with E in the basis
  arma::mat first(double t, const basisDirection& E) const;
  // out += L(A, E)
  void addFirst(double t, const arma::mat& E, arma::mat& out) const;
  // L2(A; E1, E2) + L(A, E12) with the directions in the basis; E12 may be empty (zero).
  arma::mat second(double t, const basisDirection& E1, const basisDirection& E2,
                   const basisDirection& E12) const;

 private:
  eigenBasis mBasis;
  arma::mat mV, mVinv;  // a real spectrum's basis
  mutable double mT;
  mutable bool mHasSecond = false;  // the tables of mT include the second order
  // g[l_i, l_j] and g[l_i, l_k, l_j] at (i, j, k), real or complex with the spectrum
  mutable arma::mat mFirst;
  mutable arma::cube mSecond;
  mutable arma::cx_mat mCFirst;
  mutable arma::cx_cube mCSecond;
  void tablesAt(double t, bool withSecond) const;
};

#endif
