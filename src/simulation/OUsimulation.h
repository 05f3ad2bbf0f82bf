// Draws one path per series on a common time grid (states at the grid times and averages over
// the grid intervals) and noisy observations from those paths.
#ifndef VELMORA_SIMULATION_OUSIMULATION_H
#define VELMORA_SIMULATION_OUSIMULATION_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"
#include "../params/OUparamspace.h"

class OUsimulation {
 public:
  const std::vector<double>& mGrid;
  OUparamspace mSpace;
  arma::cube mInstSample;     // d x nT x nSeries
  arma::cube mNonInstSample;  // d x (nT - 1) x nSeries
  OUparam mSimParam;

  // Construction draws all paths.
  OUsimulation(arma::mat par, const std::vector<double>& grid, unsigned nSeries, unsigned nGroups,
               bool hasStart, bool hasExo, bool indexByGroup, const arma::vec& varCenter,
               const arma::mat& startSpec, const arma::mat& thetaSpec,
               const arma::mat& groupOffsetSpec, const arma::mat& driftSpec,
               const arma::mat& lhsSpec, const arma::mat& diffusionSpec,
               const arma::mat& extraVarAddSpec, const arma::mat& extraVarMultSpec,
               const arma::mat& extraVarPowSpec, const arma::mat& betaSpec,
               const arma::mat& loadingsSpec = arma::mat());

  // One simulated observation per element of startTime; with loadings, variable k observes
  // L[k, ] of the state.
  std::vector<double> getSampleData(const std::vector<int>& series,
                                    const std::vector<int>& variable,
                                    const std::vector<int>& group,
                                    const std::vector<double>& startTime,
                                    const std::vector<double>& endTime, const arma::mat& exo,
                                    const std::vector<double>& varianceInput) const;
};

#endif
