// Step moments for any drift, singular or not. The joint process of the state deviation x and
// its integral y = int x has the transition Phi~(h) = [[E, 0], [Phi, I]] (Phi = int_0^h E(s) ds)
// and the noise covariance Q~(h) = [[Qdt, R'], [R, S]] (R = h Cz, S = h^2 Vavg). Both double
// exactly: Phi~(2h) = Phi~(h)^2, Q~(2h) = Q~(h) + Phi~(h) Q~(h) Phi~(h)'. Starting from a step
// short enough for the power series and doubling up to dt needs neither the inverse of the drift
// nor that of its Kronecker sum, and every term accumulates (no cancellation of large numbers).
#ifndef VELMORA_FILTER_STEPDOUBLING_H
#define VELMORA_FILTER_STEPDOUBLING_H

#include "../common/MatrixLib.h"
#include "stepSeries.h"

stepMoments stepDoubling(const arma::mat& A, const arma::mat& Sigma, double dt);

// The derivative along one parameter with drift derivative dA and diffusion derivative dSigma.
stepMoments stepDoublingD(const arma::mat& A, const arma::mat& Sigma, double dt,
                          const arma::mat& dA, const arma::mat& dSigma);

// The second derivative for a pair (i, j), arguments as for stepSeriesDD.
stepMoments stepDoublingDD(const arma::mat& A, const arma::mat& Sigma, double dt,
                           const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                           const arma::mat& dSigmaj, const arma::mat& ddA,
                           const arma::mat& ddSigma);

// Reverse mode: the adjoints of A and Sigma that the adjoints `bar` of G, Qdt, Vavg and Cz
// give, added to Abar and SigmaBar (one derivative per element of A and of Sigma).
void stepDoublingAdjoint(const arma::mat& A, const arma::mat& Sigma, double dt,
                         const stepMoments& bar, arma::mat& Abar, arma::mat& SigmaBar);

#endif
