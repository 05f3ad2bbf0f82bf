// The covariance that a step adds, from the stationary covariance V of the process
// (A V + V A' = Sigma): x(t) = E x(t_prev) + w has Var(w) = V - E V E', O(n^3) per step length
// in place of the n^2 x n^2 Lyapunov solve of (I - kron(E, E)) vec(Sigma). Both lose the same
// digits to cancellation on a short step, which the power series takes instead.
#ifndef VELMORA_FILTER_STATIONARYSTEP_H
#define VELMORA_FILTER_STATIONARYSTEP_H

#include "../common/MatrixLib.h"

// V - E V E', symmetric.
arma::mat stationaryStepCovariance(const arma::mat& V, const arma::mat& E);

// (I - kron(E, E)) vec(S) = vec(S - E S E'), without forming the n^2 x n^2 matrix.
arma::vec iMinusKronTimes(const arma::mat& E, const arma::mat& S);

#endif
