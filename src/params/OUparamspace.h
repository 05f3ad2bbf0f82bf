// The affine map from the optimiser's parameter vector to an OUparam, and its derivatives.
#ifndef VELMORA_PARAMS_OUPARAMSPACE_H
#define VELMORA_PARAMS_OUPARAMSPACE_H

#include "../common/MatrixLib.h"
#include "OUparam.h"

class OUparamspace {
 public:
  unsigned nSeries;
  unsigned nGroups;
  bool hasStart;
  bool hasExo;
  bool indexByGroup;
  arma::vec varCenter;
  arma::mat startSpec;
  arma::mat thetaSpec;
  arma::mat groupOffsetSpec;
  arma::mat driftSpec;
  arma::mat lhsSpec;
  arma::mat diffusionSpec;
  arma::mat extraVarAddSpec;
  arma::mat extraVarMultSpec;
  arma::mat extraVarPowSpec;
  arma::mat betaSpec;

  OUparamspace(unsigned nSeries, unsigned nGroups, bool hasStart, bool hasExo, bool indexByGroup,
               const arma::vec& varCenter, const arma::mat& startSpec, const arma::mat& thetaSpec,
               const arma::mat& groupOffsetSpec, const arma::mat& driftSpec,
               const arma::mat& lhsSpec, const arma::mat& diffusionSpec,
               const arma::mat& extraVarAddSpec, const arma::mat& extraVarMultSpec,
               const arma::mat& extraVarPowSpec, const arma::mat& betaSpec);

  // failed is set when the drift has an eigenvalue with negative real part.
  OUparam getParams(const arma::mat& par, bool& failed) const;
  OUparam getDParams(const arma::mat& par, unsigned k) const;
  OUparam getDDParams(const arma::mat& par, unsigned k, unsigned l) const;
};

// True when some eigenvalue of the square matrix M has a real part strictly below 0.
bool hasNegEigen(const arma::mat& M);

#endif
