// The variance of an observation's noise: add + mult c (w/c)^pow for an observation with a group
// (the power term only for w > 0), the variance input w itself without a group. The likelihood
// uses the same rule, so that simulated data carry the noise the model fits.
#ifndef VELMORA_SIMULATION_OBSERVATIONVARIANCE_H
#define VELMORA_SIMULATION_OBSERVATIONVARIANCE_H

#include <cmath>

#include "../params/OUparam.h"

inline double observationVariance(const OUparam& p, int group, unsigned variable, double w) {
  if (group < 0) return w;
  const unsigned g = static_cast<unsigned>(group);
  double f = 0.0;
  if (w > 0) {
    const double c = p.getVarCenter(g, variable);
    f = c * std::pow(w / c, p.getExtraVarPow(g, variable));
  }
  return p.getExtraVarAdd(g, variable) + p.getExtraVarMult(g, variable) * f;
}

#endif
