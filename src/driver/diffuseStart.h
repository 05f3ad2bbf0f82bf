// Diffuse starts: components whose state at the series' first time has a flat prior. The filter
// runs once per series with the start at a point and one first-derivative record per diffuse
// direction (the start moved along it): the log-likelihood is then a quadratic in the diffuse
// start delta with gradient g and Hessian -S (S = sum of h M' h M / F over the observations, M
// the mean's sensitivity to delta), and its flat-prior integral is
//   l(0) + g' S^-1 g / 2 - log|S| / 2 + d log(2 pi) / 2,
// the augmented-filter (de Jong) form, equal to the exact initial Kalman filter's value with
// -log F_inf / 2 per diffuse observation. That depends on the units of delta (a trend's slope is
// value / time); the log-likelihood is the density of the observations after the diffuse ones
// given those, the integral + sum log F_inf / 2 (F_inf: the squared part of an observation's
// innovation derivative along delta orthogonal to the earlier diffuse rows; diffuse: F_inf > 0).
// For a local level at regular times log p(y_2, ..., y_n | y_1); for a trend at unit steps the
// integral itself. On an internal scale the diffuse observations add the log of their values'
// unit (OUsuper::valueLogScale), so that the front end's Jacobian covers all observations.
// Derivatives: the integral's score is the mean of the score at a given start under the start's
// posterior N(S^-1 g, S^-1), and its Hessian the mean Hessian plus the score's covariance; both
// are polynomials of degree two in the start, so a few ordinary passes (reverse for the score,
// forward for the Hessian) at fixed points of the start give them exactly. The conditioning term
// is constant unless free drift entries among the diffuse components or free loadings on them
// move it; then its derivatives are central differences with a Richardson step.
#ifndef VELMORA_DRIVER_DIFFUSESTART_H
#define VELMORA_DRIVER_DIFFUSESTART_H

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"

const arma::uword kStartDiffuse = 1;
const arma::uword kStartStationary = 2;

// Gives the value record its diffuse start: the diffuse components, the stationary block's
// covariance beside them, a zero deviation from theta. False (no model) when a stationary
// component drifts towards a diffuse one or its block is not mean-reverting.
bool applyStartKinds(OUparam& p, const arma::uvec& kind);

#endif
