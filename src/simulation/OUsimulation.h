// Draws one path per series, each on its own time grid (states at the grid times and averages over
// the grid intervals), and noisy observations from those paths.
#ifndef VELMORA_SIMULATION_OUSIMULATION_H
#define VELMORA_SIMULATION_OUSIMULATION_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../model/inputSchedule.h"
#include "../params/OUparam.h"
#include "../params/OUparamspace.h"

class OUsimulation {
 public:
  std::vector<std::vector<double>> mGrids;  // per series, ascending
  OUparamspace mSpace;
  std::vector<arma::mat> mInstSample;     // per series: d x nT_s
  std::vector<arma::mat> mNonInstSample;  // per series: d x (nT_s - 1)
  OUparam mSimParam;

  // Construction draws all paths: every series of the space on the same grid ...
  OUsimulation(arma::mat par, const std::vector<double>& grid, const OUparamspace& space,
               const inputSchedule& inputs = inputSchedule());
  // ... or each series on a grid of its own (one grid per series of the space). The paths
  // carry the mean of the inputs' events (the space holds their effects); the draws are those
  // of the same model without inputs.
  OUsimulation(arma::mat par, std::vector<std::vector<double>> grids, const OUparamspace& space,
               const inputSchedule& inputs = inputSchedule());

  // One simulated observation per element of startTime, each on its series' grid; the noise is
  // drawn here with the model's observation variance.
  std::vector<double> getSampleData(const std::vector<int>& series,
                                    const std::vector<int>& variable,
                                    const std::vector<int>& group,
                                    const std::vector<double>& startTime,
                                    const std::vector<double>& endTime, const arma::mat& exo,
                                    const std::vector<double>& varianceInput) const;

  // The paths of a common grid as arrays: d x nT x nSeries and d x (nT - 1) x nSeries.
  arma::cube instCube() const;
  arma::cube nonInstCube() const;

 private:
  arma::uword mCommonSize = 0;  // grid length of a common grid, also without series
  void drawAll(const inputSchedule& inputs);
};

#endif
