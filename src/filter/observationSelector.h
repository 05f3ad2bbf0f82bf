// Which linear functional of the joint Gaussian (z, x) an observation sees: y = h (z, x).
// An instant selects one state component (h = e_k on x) or, for a variable that loads on the
// state, weighs the components (h = L[k, ] on x); an average weighs the kept interval averages
// (h on z: the overlaps of its interval, times the loadings when there are any). The members
// read h M without forming h.
#ifndef VELMORA_FILTER_OBSERVATIONSELECTOR_H
#define VELMORA_FILTER_OBSERVATIONSELECTOR_H

#include "../common/MatrixLib.h"
#include "Moments.h"

struct observationSelector {
  bool onState;    // h = e_k on x
  arma::uword k;   // the component, for onState
  arma::rowvec h;  // otherwise: the weights on z, or on x with onWeightsX (empty: none)
  bool onWeightsX;

  static observationSelector state(arma::uword k) { return {true, k, arma::rowvec(), false}; }
  static observationSelector average(arma::rowvec h) { return {false, 0, std::move(h), false}; }
  static observationSelector weighted(arma::rowvec hx) { return {false, 0, std::move(hx), true}; }

  bool onZ() const { return !onState && !onWeightsX && h.n_elem > 0; }
  bool onX() const { return !onState && onWeightsX && h.n_elem > 0; }

  // h (z, x)
  double mean(const Moments& M) const {
    if (onState) return M.m(k, 0);
    double y = 0.0;
    if (onZ()) y += arma::as_scalar(h * M.z);
    if (onX()) y += arma::as_scalar(h * M.m);
    return y;
  }
  // Cov(z, y) = W hz' + C hx' (empty without kept intervals)
  arma::vec crossZ(const Moments& M) const {
    if (M.C.n_rows == 0) return arma::vec();
    if (onState) return arma::vec(M.C.col(k));
    arma::vec u(M.C.n_rows, arma::fill::zeros);
    if (onZ()) u += M.W * h.t();
    if (onX()) u += M.C * h.t();
    return u;
  }
  // Cov(x, y) = C' hz' + P hx'
  arma::vec crossX(const Moments& M) const {
    if (onState) return arma::vec(M.P.col(k));
    arma::vec u(M.P.n_rows, arma::fill::zeros);
    if (onZ()) u += (h * M.C).t();
    if (onX()) u += M.P * h.t();
    return u;
  }
  // h u for a cross u = (uz, ux) of any set of moments with y
  double dot(const arma::vec& uz, const arma::vec& ux) const {
    if (onState) return ux(k);
    double y = 0.0;
    if (onZ()) y += arma::dot(h, uz);
    if (onX()) y += arma::dot(h, ux);
    return y;
  }
  // Var(y) without the noise, given Cov(z, y)
  double variance(const Moments& M, const arma::vec& uz) const {
    if (onState) return M.P(k, k);
    if (!onX()) return arma::as_scalar(h * uz);
    return dot(uz, crossX(M));
  }
  // h as one row over (z, x) of a joint space with r kept rows
  arma::rowvec joint(arma::uword r, arma::uword n) const {
    arma::rowvec g(r + n, arma::fill::zeros);
    if (onState) {
      g(r + k) = 1.0;
      return g;
    }
    if (onZ()) g.head(h.n_elem) = h;
    if (onX()) g.tail(n) = h;
    return g;
  }
};

#endif
