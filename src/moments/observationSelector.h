// Which linear functional of the joint Gaussian (z, x) an observation sees: y = h (z, x).
// An instant selects one state component (h = e_k on x) or, for a variable that loads on the
// state, weighs the components (h = L[k, ] on x), and with random levels also the level of its
// component at the head of z (h = (e_k, e_k)); an average weighs the kept interval averages
// (h on z: the overlaps of its interval, times the loadings when there are any). The members
// read h M without forming h.
#ifndef VELMORA_FILTER_OBSERVATIONSELECTOR_H
#define VELMORA_FILTER_OBSERVATIONSELECTOR_H

#include "../common/MatrixLib.h"
#include "Moments.h"

struct observationSelector {
  bool onState;                 // h = e_k on x
  arma::uword k;                // the component, for onState
  const arma::rowvec* weights;  // borrowed, otherwise: on z, or on x with onWeightsX (null: none)
  bool onWeightsX;
  const arma::rowvec* xWeights = nullptr;  // borrowed: also on x, beside weights on z (joint)

  static observationSelector state(arma::uword k) { return {true, k, nullptr, false}; }
  static observationSelector average(const arma::rowvec& h) { return {false, 0, &h, false}; }
  static observationSelector weighted(const arma::rowvec& hx) { return {false, 0, &hx, true}; }
  // hz on z and hx on x at once: an instant that also sees a random level kept in z.
  static observationSelector joint(const arma::rowvec& hz, const arma::rowvec& hx) {
    return {false, 0, &hz, false, &hx};
  }
  static observationSelector none() { return {false, 0, nullptr, false}; }
  const arma::rowvec& h() const { return *weights; }
  const arma::rowvec& hx() const { return xWeights ? *xWeights : *weights; }

  bool onZ() const { return !onState && !onWeightsX && weights && weights->n_elem > 0; }
  bool onX() const {
    if (onState) return false;
    if (xWeights) return xWeights->n_elem > 0;
    return onWeightsX && weights && weights->n_elem > 0;
  }
  bool isJoint() const { return onZ() && onX(); }

  // h (z, x)
  double mean(const Moments& M) const {
    if (onState) return M.m(k, 0);
    double y = 0.0;
    if (onZ()) y += arma::as_scalar(h() * M.z);
    if (onX()) y += arma::as_scalar(hx() * M.m);
    return y;
  }
  // Cov(z, y) = W hz' + C hx' (empty without kept intervals)
  arma::vec crossZ(const Moments& M) const {
    if (M.C.n_rows == 0) return arma::vec();
    if (onState) return arma::vec(M.C.col(k));
    if (isJoint()) return arma::vec(M.W * h().t() + M.C * hx().t());
    if (onZ()) return arma::vec(M.W * h().t());
    if (onX()) return arma::vec(M.C * hx().t());
    return arma::vec(M.C.n_rows, arma::fill::zeros);
  }
  // Cov(x, y) = C' hz' + P hx'
  arma::vec crossX(const Moments& M) const {
    if (onState) return arma::vec(M.P.col(k));
    if (isJoint()) return arma::vec((h() * M.C).t() + M.P * hx().t());
    if (onZ()) return arma::vec((h() * M.C).t());
    if (onX()) return arma::vec(M.P * hx().t());
    return arma::vec(M.P.n_rows, arma::fill::zeros);
  }
  // h u for a cross u = (uz, ux) of any set of moments with y
  double dot(const arma::vec& uz, const arma::vec& ux) const {
    if (onState) return ux(k);
    if (isJoint()) return arma::dot(h(), uz) + arma::dot(hx(), ux);
    if (onZ()) return arma::dot(h(), uz);
    if (onX()) return arma::dot(hx(), ux);
    return 0.0;
  }
  // Var(y) without the noise, given Cov(z, y)
  double variance(const Moments& M, const arma::vec& uz) const {
    if (onState) return M.P(k, k);
    if (!onX()) return onZ() ? arma::as_scalar(h() * uz) : 0.0;
    return dot(uz, crossX(M));
  }
  // h as one row over (z, x) of a joint space with r kept rows
  arma::rowvec joint(arma::uword r, arma::uword n) const {
    arma::rowvec g(r + n, arma::fill::zeros);
    if (onState) {
      g(r + k) = 1.0;
      return g;
    }
    if (onZ()) g.head(h().n_elem) = h();
    if (onX()) g.tail(n) = hx();
    return g;
  }
};

#endif
