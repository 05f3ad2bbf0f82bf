// The pieces of the exact diffuse start (diffuseStart.h) that its files share: the series' start
// and records, the filter log of the diffuse rows, and the quadratic in the start that turns
// passes at a few points of it into the posterior means of the integral's derivatives.
#ifndef VELMORA_DRIVER_DIFFUSETERMS_H
#define VELMORA_DRIVER_DIFFUSETERMS_H

#include <cstddef>
#include <utility>
#include <vector>

#include "../common/MatrixLib.h"
#include "../logs/filterLog.h"
#include "../model/seriesPoint.h"
#include "../params/OUparam.h"
#include "seriesPass.h"

class OUprocess;

namespace diffuse {

// A series' diffuse components: those left free and those an exact instant at the first time
// fixes (with that observation).
struct seriesStart {
  std::vector<arma::uword> free;
  std::vector<std::pair<arma::uword, const seriesPoint*>> pinned;
};

// Such an observation of a diffuse component is its start (a point mass of the flat prior,
// contributing no density): its deviation goes into the start of p.
seriesStart pinExactStarts(OUparam& p, const std::vector<seriesPoint>& points);

// One pass with a record per free diffuse direction: the value process, its rows logged.
struct directionPass {
  std::vector<OUparam> first;
  std::vector<OUparam> pairs;
  directionPass(const OUparam& p, const std::vector<arma::uword>& dirs);
};

// The derivative records of one series: a start that an exact observation fixes moves with the
// observation's mean (da / dp), and the stationary block's covariance with the drift and
// diffusion (A dV + dV A' = dSigma - dA V - V dA' on the block); with `pairs`, their second
// derivatives alike.
std::vector<OUparam> seriesRecords(const OUparam& p, const PassSetup& setup,
                                   const seriesStart& start,
                                   std::vector<OUparam>* pairs = nullptr);

// p with the free diffuse components' start moved by delta.
OUparam movedStart(const OUparam& p, const std::vector<arma::uword>& free, const arma::vec& delta);

// The series' points through the filter.
void walkSeries(OUprocess& process, const std::vector<seriesPoint>& points, PointMonitor& monitor);

// The unit vector e_j of length d.
arma::vec unitVector(std::size_t d, std::size_t j);

// The diffuse observations of a series, as the filter meets them: the innovation's derivative r
// along the free diffuse directions (the mean's sensitivity to the start less combinations of
// earlier rows) has a part orthogonal to the earlier diffuse rows, of squared norm F (the exact
// initial filter's F_inf); the observation is diffuse when F is positive relative to |r|^2.
// Conditioning on them turns the flat integral into log p(rest | diffuse) = flat + sum log F / 2.
class diffuseRows : public filterLog {
 public:
  diffuseRows(std::size_t d, const arma::vec* logScale)
      : mQ(d, d, arma::fill::zeros), mLogScale(logScale) {}

  void observation(const observationEvent& e) override;

  // Every observation's innovation v, variance S and derivative r along the directions, in the
  // order of the filter's per-observation score columns; `completes`: the diffuse one that
  // brings the rank to d.
  struct observedRow {
    double v = 0.0, S = 1.0;
    arma::vec r;
    bool completes = false;
  };
  void recordRows(std::vector<observedRow>* rows) { mRows = rows; }

  // The log of the values' unit of an observation's variable (0 without units).
  double unitOf(const seriesPoint& point) const;

  std::size_t rank() const { return mRank; }
  double correction() const { return 0.5 * mLogF; }
  double units() const { return mUnits; }

 private:
  static constexpr double kRankTolerance = 1e-9;
  arma::mat mQ;  // orthonormal basis of the diffuse rows, in its first mRank columns
  std::size_t mRank = 0;
  double mLogF = 0.0;
  double mUnits = 0.0;
  const arma::vec* mLogScale;
  std::vector<observedRow>* mRows = nullptr;
};

// Score and Hessian of the integral: the mean of the score at a given start under the start's
// posterior N(shift, C C'), and the mean Hessian plus the score's covariance.
void diffuseHessian(const OUparam& p, const PassSetup& setup,
                    const std::vector<seriesPoint>& points, const seriesStart& start,
                    const arma::vec& shift, const arma::mat& C, PointMonitor& monitor,
                    arma::mat& score, arma::mat& hessian);

// Adds the gradient (and the Hessian) of the conditioning term sum log F / 2 along the records
// that move it; without those it is a constant.
void rowCorrectionDerivatives(const OUparam& p, const PassSetup& setup,
                              const std::vector<arma::uword>& dirs,
                              const std::vector<seriesPoint>& points, PointMonitor& monitor,
                              arma::mat& score, arma::mat* hessian);

// Per-observation scores, the terms of log p(rest | diffuse) (one column each).
void diffusePerObsScores(const OUparam& p, const PassSetup& setup,
                         const std::vector<seriesPoint>& points, const seriesStart& start,
                         const arma::vec& shift, const arma::mat& C,
                         const std::vector<diffuseRows::observedRow>& rows, PointMonitor& monitor,
                         arma::mat& out);

}  // namespace diffuse

#endif
