// One complete parameter set of the model; the same type carries first and second derivatives of
// every member (same shapes, flags and varCenter copied from the parameter record).
#ifndef VELMORA_PARAMS_OUPARAM_H
#define VELMORA_PARAMS_OUPARAM_H

#include "../common/MatrixLib.h"

class OUparam {
 public:
  bool hasStart = false;
  arma::mat start;
  arma::mat theta;        // d x 1, or d x nSeries
  arma::mat groupOffset;  // nGroups x 1, or nGroups x nSeries
  arma::mat drift;        // A
  // d x d, nonzero where the specification lets the drift be nonzero; empty: not known
  arma::umat driftPattern;
  arma::mat diffusion;    // Sigma = Q Q'
  arma::mat extraVarAdd;
  arma::mat extraVarMult;
  arma::mat extraVarPow;
  arma::mat beta;
  arma::mat loadings;     // observed variables x d; empty: observation k sees component k
  arma::mat levelCov;     // Psi of the random per-series levels (d x d); empty: none
  // B of the inputs that drive the state, dx = (-A (x - theta) + B u) dt + ..: d x k, one column
  // per input; empty: none. inputImpulse flags the inputs that jump the state (x <- x + B v at
  // their times) instead of holding between them (value record only).
  arma::mat input;
  arma::uvec inputImpulse;
  arma::vec varCenter;
  // A diffuse start (flat prior on these components at the series' first time; the driver's
  // diffuseStart.cpp carries them as directions of the start mean). Beside it the start has
  // deviation startShift from theta and covariance startCov (the stationary block). Empty in
  // every other model and in derivative records.
  arma::uvec diffuse;
  arma::vec startShift;
  arma::mat startCov;
  bool hasExo = false;
  bool indexByGroup = false;

  OUparam() = default;
  OUparam(const OUparam&) = default;
  OUparam& operator=(const OUparam&) = default;

  // Index i = (indexByGroup ? group : variable); an i outside the table raises the matrix
  // library's bounds error.
  double getVarCenter(unsigned group, unsigned variable) const;
  double getExtraVarAdd(unsigned group, unsigned variable) const;
  double getExtraVarMult(unsigned group, unsigned variable) const;
  double getExtraVarPow(unsigned group, unsigned variable) const;
  bool hasLoadings() const { return loadings.n_elem > 0; }
  bool hasLevels() const { return levelCov.n_elem > 0; }
  bool hasDiffuseStart() const { return diffuse.n_elem > 0; }
  bool hasInputs() const { return input.n_elem > 0; }
};

#endif
