// What the filters of one pass share: the drift algebra of its parameter record, built once per
// pass and read by every series filter (on every worker thread) through a const reference. It
// holds the drift A, the diffusion Sigma, the Kronecker sum K = kron(A, I) + kron(I, A)
// (K vec(V) = vec(A V + V A')), K^-1, A^-1, the stationary covariance V, the slow rate, the drift
// blocks, the eigen basis of the Lyapunov solves, the matrix exponentials, and the first and pair
// derivatives of all of them. Nothing in it changes after construction.
#ifndef VELMORA_FILTER_DRIFTALGEBRA_H
#define VELMORA_FILTER_DRIFTALGEBRA_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../matexp/MatrixExp.h"
#include "../matexp/MatrixExpDoubleFrechet.h"
#include "../matexp/MatrixExpFrechet.h"
#include "../params/OUparam.h"
#include "../transition/lyapunovEigen.h"
#include "../transition/stepMethod.h"

struct driftAlgebra {
  // The records are borrowed and must outlive the algebra. Pairs are built only when ddParams
  // holds exactly P(P+1)/2 records.
  driftAlgebra(const OUparam& param, const std::vector<OUparam>& dParams,
               const std::vector<OUparam>& ddParams);
  driftAlgebra(const driftAlgebra&) = delete;
  driftAlgebra& operator=(const driftAlgebra&) = delete;

  // X with A X + X A' = B: in the eigen basis where it serves, else as unvec(K^-1 vec(B)).
  arma::mat solveLyapunov(const arma::mat& B) const;

  const OUparam* param;
  const std::vector<OUparam>* dParams;
  const std::vector<OUparam>* ddParams;
  arma::uword n;
  bool wantHessian;
  arma::mat A, Sigma, I;
  // The eigen basis of the drift where it takes the pass's Lyapunov solves (from n = 3 on).
  lyapunovEigen lyapunov;
  arma::mat K, Kinv, Ainv;
  double slowRate;      // zero: no usable inverses, no closed-form steps (stepMethod.h)
  driftBlocks blocks;   // walks and trends beside an invertible block, when the pattern says so
  arma::mat V;          // A V + V A' = Sigma; zeros without usable inverses under a given start
  MatrixExp exp;
  // The derivatives of exp(-A t) along each record and pair. They keep tables of the last t:
  // a filter evaluates a copy of its own, never these.
  MatrixExpFrechet expD;
  MatrixExpDoubleFrechet expDD;
  // per record, then per pair (i <= j, i outer)
  std::vector<arma::mat> dK, dKinv, dAinv, dV;
  std::vector<arma::mat> ddK, ddKinv, ddAinv, ddV;
};

#endif
