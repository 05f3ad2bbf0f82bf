// Which linear functional of the joint Gaussian (z, x) an observation sees: y = h (z, x).
// An instant selects one state component (h = e_k on x); an average weighs the kept interval
// averages (h on z, the overlaps of its interval). The members read h M without forming h.
#ifndef VELMORA_FILTER_OBSERVATIONSELECTOR_H
#define VELMORA_FILTER_OBSERVATIONSELECTOR_H

#include "../common/MatrixLib.h"
#include "Moments.h"

struct observationSelector {
  bool onState;                 // h acts on x (an instant) rather than on z
  arma::uword k;                // the component, for an instant
  const arma::rowvec* weights;  // borrowed: the weights on z, for an average

  static observationSelector state(arma::uword k) { return {true, k, nullptr}; }
  static observationSelector average(const arma::rowvec& h) { return {false, 0, &h}; }
  const arma::rowvec& h() const { return *weights; }

  // h (z, x)
  double mean(const Moments& M) const { return onState ? M.m(k, 0) : arma::as_scalar(h() * M.z); }
  // Cov(z, y) = W hz' + C hx' (empty without kept intervals)
  arma::vec crossZ(const Moments& M) const {
    if (M.C.n_rows == 0) return arma::vec();
    return onState ? arma::vec(M.C.col(k)) : arma::vec(M.W * h().t());
  }
  // Cov(x, y) = C' hz' + P hx'
  arma::vec crossX(const Moments& M) const {
    return onState ? arma::vec(M.P.col(k)) : arma::vec((h() * M.C).t());
  }
  // Var(y) without the noise, given Cov(z, y)
  double variance(const Moments& M, const arma::vec& uz) const {
    return onState ? M.P(k, k) : arma::as_scalar(h() * uz);
  }
};

#endif
