// The model object behind the R handle: the sorted point lists of every series and the parameter
// space. Immutable after construction; every operation is const, so one model serves concurrent
// evaluations.
#ifndef VELMORA_DRIVER_OUSUPER_H
#define VELMORA_DRIVER_OUSUPER_H

#include <cstddef>
#include <memory>
#include <vector>

#include "../common/MatrixLib.h"
#include "../model/inputSchedule.h"
#include "../model/seriesPoint.h"
#include "../params/OUparamspace.h"
#include "seriesPass.h"
#include "tapePool.h"

// What a pass computes: the log-likelihood always; with a block [kFrom, kTo) of parameters their
// score (summed, or one column per observation) and, on request, their Hessian; without a block
// the smoothed histories of a model with output times.
struct passRequest {
  unsigned kFrom = 0, kTo = 0;
  bool perObsScore = false;
  bool hessian = false;
};

struct passResult {
  double logLik = 0.0;
  arma::mat score;                    // block x 1, or block x observations
  arma::mat hessian;                  // block x block, when requested
  std::vector<arma::mat> means, sds;  // per series: smoothed means and sds at the output times
  bool failed = false;                // a numerical failure was absorbed (logLik is minus infinity)
};

class OUsuper {
 public:
  const double derivStep;
  const unsigned nSeries;
  const OUparamspace paramSpace;
  const unsigned grainSize;
  // The covariates of the observations, one column each, viewed by their points; shared by the
  // copies of the model, so that the views stay valid.
  const std::shared_ptr<const arma::mat> covariates;
  // The values of the input events, one column each, viewed by their points.
  const std::shared_ptr<const arma::mat> inputValues;
  // The random design of the observations (p x observations: each observation's weights on its
  // component's p random coefficients), viewed by their points like the covariates; empty with
  // random levels alone or none.
  const std::shared_ptr<const arma::mat> levelDesign;
  const std::vector<std::vector<seriesPoint>> data;  // sorted points of every series
  // Gradient tapes kept between passes (their memory only; see tapePool).
  const std::shared_ptr<tapePool> tapes;
  const bool hasOutputTimes;
  // Start kind per state component when the start is (partly) diffuse: kStartDiffuse or
  // kStartStationary (diffuseStart.h); empty for every other start.
  arma::uvec startKind;
  // With a diffuse start on an internal scale: the log of the values' unit per observed
  // variable, which the diffuse observations (no density) give back to the log-likelihood so
  // that the front end's Jacobian runs over all observations; empty on the data's scale.
  arma::vec valueLogScale;

  // Per-observation vectors are indexed by observation j; the number of observations is
  // startTime.size(). Short vectors raise the interface layer's index text, a short exo matrix
  // the matrix library's row bounds error; a non-finite time of an observation that belongs to a
  // series, or a non-finite output time, is refused with a message naming it.
  OUsuper(const std::vector<int>& series, unsigned nSeries, unsigned nGroups,
          const std::vector<int>& variable, const std::vector<int>& group,
          const std::vector<double>& startTime, const std::vector<double>& endTime,
          const arma::mat& exo, const std::vector<double>& value,
          const std::vector<double>& varianceInput, const arma::vec& varCenter, bool hasStart,
          bool hasExo, bool indexByGroup, const arma::mat& startSpec, const arma::mat& thetaSpec,
          const arma::mat& groupOffsetSpec, const arma::mat& driftSpec, const arma::mat& lhsSpec,
          const arma::mat& diffusionSpec, const arma::mat& extraVarAddSpec,
          const arma::mat& extraVarMultSpec, const arma::mat& extraVarPowSpec,
          const arma::mat& betaSpec, double derivStep, unsigned grainSize,
          const std::vector<double>& outputTimes, const arma::mat& loadingsSpec = arma::mat(),
          const arma::mat& levelSpec = arma::mat(), const inputSchedule& inputs = inputSchedule(),
          const arma::mat& levelDesign = arma::mat());

  // One pass over all series, as requested: the one way to run a pass. A failure is reported in
  // the result, not on the console, so that a caller running passes on several threads can
  // report it once (reportIfFailed).
  passResult pass(const arma::mat& params, const passRequest& request) const;

  // The output times of every series, in the order of the histories of a pass.
  std::vector<std::vector<double>> outputTimes() const;
  void printParams(const arma::mat& params) const;

  // The pieces of a pass, for whoever schedules the series. setupPass builds the records of a
  // pass; false means the vector gives minus infinity without any series being run.
  bool setupPass(PassSetup& setup, double& logLik, const arma::mat& params, unsigned kFrom,
                 unsigned kTo, bool perObsScore, bool wantHessian) const;
  // Series s alone, with its own filter; reads only the model and setup, so series may run
  // concurrently. A numerical failure is absorbed into result.failed; other exceptions (and an
  // interrupt raised by the monitor) propagate.
  void estimateSeries(const PassSetup& setup, unsigned s, SeriesResult& result,
                      PointMonitor& monitor) const;
  // The same with the thread's workspace, reused from series to series of one pass.
  void estimateSeries(const PassSetup& setup, unsigned s, SeriesResult& result,
                      PointMonitor& monitor, SeriesWorkspace& work) const;
  std::size_t pointCount() const;  // points of all series

 private:
  // Series s of a model with a diffuse start (diffuseSeries.cpp).
  void estimateDiffuseSeries(const PassSetup& setup, unsigned s, SeriesResult& result,
                             PointMonitor& monitor) const;
};

// Whether a pass of this kind draws the progress bar at the current level.
bool showsProgress(bool perObsScore, bool wantHessian);

// What a pass prints for a numerical failure it absorbed: "!" at levels 0 and 1, a line above.
void reportLikelihoodFailure();
// That report for a failed pass made on the main thread (off it nothing is printed).
void reportIfFailed(const passResult& result);

#endif
