// Diffuse starts: components whose state at the series' first time has a flat prior. The filter
// runs once per series with the start at a point and one first-derivative record per diffuse
// direction (the start moved along it): the log-likelihood is then a quadratic in the diffuse
// start delta with gradient g and Hessian -S (S = sum of h M' h M / F over the observations, M
// the mean's sensitivity to delta), and its flat-prior integral is
//   l(0) + g' S^-1 g / 2 - log|S| / 2 + d log(2 pi) / 2,
// the augmented-filter (de Jong) form of the exact diffuse likelihood. It equals the exact
// initial Kalman filter's value (P* + kappa P_inf, kappa -> infinity, the diffuse observations
// contributing no density): for a local level at regular times, log p(y_2, ..., y_n | y_1).
// Derivatives: the integral's score is the mean of the score at a given start under the start's
// posterior N(S^-1 g, S^-1), and its Hessian the mean Hessian plus the score's covariance; both
// are polynomials of degree two in the start, so a few ordinary passes (reverse for the score,
// forward for the Hessian) at fixed points of the start give them exactly.
#ifndef VELMORA_DRIVER_DIFFUSESTART_H
#define VELMORA_DRIVER_DIFFUSESTART_H

#include <cstddef>
#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"

class OUprocess;
class PointMonitor;
class pendingStarts;
struct seriesPoint;

const arma::uword kStartDiffuse = 1;
const arma::uword kStartStationary = 2;

// Gives the value record its diffuse start: the diffuse components, the stationary block's
// covariance beside them, a zero deviation from theta. False (no model) when a stationary
// component drifts towards a diffuse one or its block is not mean-reverting.
bool applyStartKinds(OUparam& p, const arma::uvec& kind);

// The walk of one series' points through a filter (estimate.cpp).
void filterSeries(OUprocess& process, const std::vector<seriesPoint>& points,
                  PointMonitor& monitor, std::size_t& reached, pendingStarts& pending);

#endif
