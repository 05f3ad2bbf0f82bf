/*
 * Both functions form X - E X E' with dense products.
 */
#include "stationaryStep.h"

arma::mat stationaryStepCovariance(const arma::mat& V, const arma::mat& E) {
  arma::mat Q = V - E * V * E.t();
  // Averaging cancels the asymmetry rounding leaves in Q.
  return 0.5 * (Q + Q.t());
}

arma::vec iMinusKronTimes(const arma::mat& E, const arma::mat& S) {
  return arma::vectorise(S - E * S * E.t());
}
