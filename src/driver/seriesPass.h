// The likelihood pass split into its independent pieces: per-call records shared by every series,
// one series' filter run on its own, and the reduction that combines the series in series order.
// Whoever schedules the series (one after the other, or blocks of them on worker threads) gets the
// same numbers, because every sum and every list is built in the same order.
#ifndef VELMORA_DRIVER_SERIESPASS_H
#define VELMORA_DRIVER_SERIESPASS_H

#include <cstddef>
#include <memory>
#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"

struct driftAlgebra;
struct innovationRecord;
struct SeriesWorkspace;

// Read-only for the whole pass: the parameter record and the derivative records of the block.
struct PassSetup {
  OUparam p;
  std::vector<OUparam> dParams;   // parameters kFrom .. kTo - 1
  std::vector<OUparam> ddParams;  // pairs (i, j), i <= j, i outer; only with wantHessian
  unsigned kFrom = 0;
  unsigned kTo = 0;
  bool perObsScore = false;
  bool wantHessian = false;
  // The observation updates' recording hook; only for a pass that runs its series one by one.
  std::vector<innovationRecord>* innovations = nullptr;
  bool derivatives() const { return kFrom < kTo; }
};

// The drift algebra of the pass's filters, built once per pass and read by all its threads.
std::unique_ptr<const driftAlgebra> passAlgebra(const PassSetup& setup);

// What one series gives the pass. first/second hold what the pass appends for the series: the
// score and (wantHessian) the Hessian when derivatives are requested, the smoothed means and
// standard deviations when the model has output times and no derivatives are requested.
struct SeriesResult {
  // Provided, so that a pass's block of results is not zeroed byte by byte before the members
  // are initialised.
  SeriesResult() {}
  double logLik = 0.0;
  arma::mat first;
  arma::mat second;
  std::size_t pointsReached = 0;  // points the walk came to (all of them unless it failed)
  bool failed = false;            // a numerical failure of the matrix library was absorbed
};

// Called before each point of a series is handled: the progress bar and the user's interrupt on
// R's thread, the stop request of the scheduler on a worker.
class PointMonitor {
 public:
  virtual ~PointMonitor() = default;
  virtual void atPoint() = 0;
};

class OUprocess;
class pendingStarts;
struct seriesPoint;

// Walks one series' sorted points with the filter, restarted at the earliest time they need;
// reached counts the points the walk came to.
void filterSeries(OUprocess& process, const std::vector<seriesPoint>& points,
                  PointMonitor& monitor, std::size_t& reached, pendingStarts& pending);

// The smoother's records as rows: the means (one column each) and the square roots of the
// covariances' diagonals, one row per record.
void historyRows(const arma::cube& meanSlices, const arma::cube& covSlices, arma::mat& means,
                 arma::mat& sds);

// Adds series results strictly in series order into estimate's outputs. Once a series has failed
// the pass is minus infinity and the outputs keep what the series before it gave.
class PassReduction {
 public:
  PassReduction(double& logLik, std::vector<arma::mat>& firstOut,
                std::vector<arma::mat>& secondOut, const PassSetup& setup, bool hasOutputTimes);
  // false once the pass has failed: later results are ignored.
  bool add(SeriesResult& result);
  bool failed() const { return mFailed; }

 private:
  double& mLogLik;
  std::vector<arma::mat>& mFirst;
  std::vector<arma::mat>& mSecond;
  bool mHistories, mDerivatives, mHessian;
  bool mFailed = false;
};

#endif
