#ifndef VELMORA_SIMULATION_RMVNORM_H
#define VELMORA_SIMULATION_RMVNORM_H

#include "../common/MatrixLib.h"

// One draw from N(mean, cov); the standard normals come one by one from the host's generator.
arma::vec rmvnorm(arma::vec mean, arma::mat cov);

// cross * var^+ for a positive semi-definite var: the gain of conditioning on a draw from var.
// Directions without variance (a known start, a diffusion on its bound) get no weight, and the
// matrix library's singular-system path (with its console warnings) is never taken.
arma::mat conditionalGain(const arma::mat& cross, const arma::mat& var);

#endif
