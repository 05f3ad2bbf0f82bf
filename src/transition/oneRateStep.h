// The step moments of one rate beside walks that do not drive each other (driftBlocks::oneRate),
// every block in closed form through phi_k(x) = sum_j x^j / (j + k)!, x = -a dt; the drift's
// blocks (stepBlocks.cpp) take their values for a single invertible component from phi_k too.
#ifndef VELMORA_TRANSITION_ONERATESTEP_H
#define VELMORA_TRANSITION_ONERATESTEP_H

#include "../common/MatrixLib.h"
#include "stepBlocks.h"

// phi_k(x), k = 1..4, with phi_(k+1) = (phi_k - 1 / k!) / x, and e = exp(x).
struct phis {
  double x, e, p[5];  // p[k] = phi_k, k = 1..4
};
phis phisOf(double x);

stepMoments oneRateValues(const driftBlocks& b, const arma::mat& Sigma, double dt);

// A direction the one-rate forms take: it moves the rate alone (and Sigma anyhow).
bool movesRateAlone(const driftBlocks& b, const arma::mat& dA);
stepMoments oneRateDerivative(const driftBlocks& b, const arma::mat& dA, const arma::mat& Sigma,
                              const arma::mat& dSigma, double dt);

#endif
