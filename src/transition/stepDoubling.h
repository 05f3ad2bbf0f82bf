// Step moments for any drift, singular or not. The joint process of the state deviation x and
// its integral y = int x has the transition Phi~(h) = [[E, 0], [Phi, I]] (Phi = int_0^h E(s) ds)
// and the noise covariance Q~(h) = [[Qdt, R'], [R, S]] (R = h Cz, S = h^2 Vavg). Both double
// exactly: Phi~(2h) = Phi~(h)^2, Q~(2h) = Q~(h) + Phi~(h) Q~(h) Phi~(h)'. Starting from a step
// short enough for the power series and doubling up to dt needs neither the inverse of the drift
// nor that of its Kronecker sum, and every term accumulates (no cancellation of large numbers).
#ifndef VELMORA_FILTER_STEPDOUBLING_H
#define VELMORA_FILTER_STEPDOUBLING_H

#include <vector>

#include "../common/MatrixLib.h"
#include "stepSeries.h"

// The values, on plain matrices or fixed-size ones (fixedMatrix.h).
template <class M>
momentsOf<M> doublingOn(const M& A, const M& Sigma, double dt);
inline stepMoments stepDoubling(const arma::mat& A, const arma::mat& Sigma, double dt) {
  return doublingOn(A, Sigma, dt);
}

// The derivative along one parameter with drift derivative dA and diffusion derivative dSigma.
stepMoments stepDoublingD(const arma::mat& A, const arma::mat& Sigma, double dt,
                          const arma::mat& dA, const arma::mat& dSigma);

// The second derivative for a pair (i, j), arguments as for stepSeriesDD.
stepMoments stepDoublingDD(const arma::mat& A, const arma::mat& Sigma, double dt,
                           const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                           const arma::mat& dSigmaj, const arma::mat& ddA,
                           const arma::mat& ddSigma);

// The short step the doubling starts from (length h, its series terms) and, per doubling, the
// transition, the integral of the transition, Qdt and R = h Cz entering it.
struct doublingLevels {
  double h;
  int terms;
  std::vector<arma::mat> E, Phi, Q, R;
};
doublingLevels stepDoublingLevels(const arma::mat& A, const arma::mat& Sigma, double dt);

// The doublings read backwards: from the adjoints of G, Qdt, Vavg and Cz of the whole step, the
// adjoints of those of the short step (returned; its series has its own reverse pass) and the
// direct adjoint of A (added to Abar).
stepMoments stepDoublingBackward(const doublingLevels& lv, const arma::mat& A, double dt,
                                 const stepMoments& bar, arma::mat& Abar);

#endif
