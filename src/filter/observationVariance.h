// The measurement-noise variance of one observation and its partial derivatives in the noise
// parameters of its group and component:
//   R = add + mult f,  f = c (w/c)^pow   (group g >= 0, variance input w > 0)
//   R = add                              (g >= 0, w <= 0)
//   R = w                                (no group: w is the variance itself)
// with dR/d add = 1, dR/d mult = f, dR/d pow = L mult f, d2R/d mult d pow = L f and
// d2R/d pow2 = L^2 mult f, L = ln(w/c); every other second derivative is zero.
#ifndef VELMORA_FILTER_OBSERVATIONVARIANCE_H
#define VELMORA_FILTER_OBSERVATIONVARIANCE_H

#include <cmath>

#include "../params/OUparam.h"

struct observationVariance {
  double R = 0.0;
  double dAdd = 0.0, dMult = 0.0, dPow = 0.0;
  double dMultPow = 0.0, dPowPow = 0.0;
  bool scaled = false;  // grouped with w > 0: R moves with mult and pow

  observationVariance(const OUparam& p, int group, unsigned k, double w) {
    if (group < 0) {
      R = w;
      return;
    }
    const unsigned g = static_cast<unsigned>(group);
    dAdd = 1.0;
    double f = 0.0;
    scaled = w > 0;
    if (scaled) {
      const double c = p.getVarCenter(g, k);
      const double L = std::log(w / c);
      const double mult = p.getExtraVarMult(g, k);
      f = c * std::pow(w / c, p.getExtraVarPow(g, k));
      dMult = f;
      dPow = L * mult * f;
      dMultPow = L * f;
      dPowPow = L * L * mult * f;
    }
    R = p.getExtraVarAdd(g, k) + p.getExtraVarMult(g, k) * f;
  }

  // Along a derivative record D of the parameters.
  double along(const OUparam& D, int group, unsigned k) const {
    if (group < 0) return 0.0;
    const unsigned g = static_cast<unsigned>(group);
    if (!scaled) return D.getExtraVarAdd(g, k);
    return D.getExtraVarAdd(g, k) + D.getExtraVarMult(g, k) * dMult + D.getExtraVarPow(g, k) * dPow;
  }
  // Along the pair (Di, Dj) with its second-derivative record DD.
  double along(const OUparam& Di, const OUparam& Dj, const OUparam& DD, int group,
               unsigned k) const {
    if (group < 0 || !scaled) return along(DD, group, k);
    const unsigned g = static_cast<unsigned>(group);
    return along(DD, group, k) +
           (Di.getExtraVarPow(g, k) * Dj.getExtraVarMult(g, k) +
            Di.getExtraVarMult(g, k) * Dj.getExtraVarPow(g, k)) *
               dMultPow +
           Di.getExtraVarPow(g, k) * Dj.getExtraVarPow(g, k) * dPowPow;
  }
};

#endif
