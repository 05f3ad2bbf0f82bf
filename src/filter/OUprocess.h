// Kalman-type filter of one series under one parameter record: the current state (as its
// deviation from theta) and a stack of interval averages, with exact first and second parameter
// derivatives of all moments, the log-likelihood, score and Hessian accumulators, and the
// smoother log.
#ifndef VELMORA_FILTER_OUPROCESS_H
#define VELMORA_FILTER_OUPROCESS_H

#include <memory>
#include <vector>

#include "../common/MatrixLib.h"
#include "../matexp/MatrixExp.h"
#include "../matexp/MatrixExpDoubleFrechet.h"
#include "../matexp/MatrixExpFrechet.h"
#include "../params/OUparam.h"
#include "Moments.h"
#include "adjointTape.h"
#include "filterLog.h"
#include "filterScratch.h"
#include "../transition/inputTerms.h"
#include "innovationRecord.h"
#include "../transition/lyapunovEigen.h"
#include "modifiedBrysonFrazier.h"
#include "observationSelector.h"
#include "../model/seriesPoint.h"
#include "../transition/stepMethod.h"
#include "../transition/stepSeries.h"
#include "../transition/stepTerms.h"

struct observationTerms;

// Everything a step needs that depends on its length alone: the transition, F, the step terms
// and the derivatives of the transition (one per record, one per pair).
struct stepCacheEntry {
  double dt;
  arma::mat E, F;
  stepTerms terms;
  std::vector<arma::mat> dE, ddE;
  std::vector<stepMoments> seriesD, seriesDD;
  bool seriesStateOnly = false;  // seriesD and seriesDD without their average parts
};

// Deviation of the initial state from theta (or its derivative, for a derivative record). A
// stationary start sits at the mean by definition, so the deviation is zero even when theta is
// given per series and the shared start column does not match its shape.
inline arma::vec startDeviation(bool hasStart, const OUparam& p) {
  if (p.hasDiffuseStart()) return p.startShift;
  if (!hasStart) return arma::zeros<arma::vec>(p.theta.n_rows);
  return p.start - p.theta;
}

class OUprocess {
 public:
  bool mPerObsScore;
  double mLogLik;
  unsigned mDim;
  // Rows of the random per-series coefficients at the head of the interval stack (0 without):
  // mLevelTerms per component, component by component (mDim rows for levels alone).
  arma::uword mLevels;
  arma::uword mLevelTerms;
  std::vector<double> mTimes;
  const OUparam* mParam;
  const std::vector<OUparam>* mDParams;
  const std::vector<OUparam>* mDDParams;
  arma::mat mDrift;
  arma::mat mDiffusion;
  arma::mat mIdentity;
  // The eigen basis of the drift where it takes the pass's Lyapunov solves (see OUprocess.cpp).
  lyapunovEigen mLyapunov;
  mutable arma::mat mKronSum;
  mutable arma::mat mKronSumInv;
  arma::mat mDriftInv;
  double mSlowRate;  // zero: no usable inverses, no closed-form steps (stepMethod.h)
  driftBlocks mBlocks;  // walks and trends beside an invertible block, when the pattern says so
  arma::mat mStationaryCov;  // A V + V A' = Sigma; zeros without usable inverses under a given start
  // its derivatives per record and per pair (zeros where V is)
  std::vector<arma::mat> mDStationaryCov, mDDStationaryCov;
  MatrixExp mDriftExp;
  filterState mState;  // the moments, their derivatives per parameter and per pair
  arma::mat mScore;
  MatrixExpFrechet mDriftExpD;
  std::vector<arma::mat> mDKronSum;
  std::vector<arma::mat> mDKronSumInv;
  std::vector<arma::mat> mDDriftInv;
  arma::mat mHessian;
  MatrixExpDoubleFrechet mDriftExpDD;
  std::vector<arma::mat> mDDKronSum;
  std::vector<arma::mat> mDDKronSumInv;
  std::vector<arma::mat> mDDDriftInv;
  double mLastDt;
  arma::mat mTransition;
  arma::mat mIminusEE;  // formed only when first derivatives are carried
  stepTerms mStepTerms;  // for mLastDt
  std::vector<arma::mat> mStepDE, mStepDDE;  // derivatives of mTransition, for mLastDt
  // on a short step: derivatives of G, Qdt, Vavg and Cz from their series, for mLastDt
  std::vector<stepMoments> mStepSeriesD, mStepSeriesDD;
  bool mStepSeriesStateOnly = false;  // those of a step that kept no average: Qdt's alone
  // Step lengths seen once recently, and the quantities of those that came back: only a repeated
  // length is kept, so irregular times pay one short lookup per step.
  std::vector<double> mSeenDt;
  std::vector<stepCacheEntry> mStepCache;
  std::vector<double> mConditionWork;  // workspace of the observation update without derivatives
  // The logs this filter can write; each records only while it is in mLogs.
  modifiedBrysonFrazier mSmoother;
  adjointTape mTape;  // for the reverse-mode gradient
  innovationLog mInnovationLog;
  bool mWantHessian;

  // The records are borrowed and must outlive the object. Second derivatives are carried only
  // when ddParams holds exactly P(P+1)/2 pair records.
  OUprocess(const OUparam& param, const std::vector<OUparam>& dParams,
            const std::vector<OUparam>& ddParams, bool wantSmoother, bool perObsScore);
  ~OUprocess();
  OUprocess(const OUprocess&) = delete;
  OUprocess& operator=(const OUprocess&) = delete;

  void reset(double t0);
  // X with A X + X A' = B: in the eigen basis where it serves, else as unvec(K^-1 vec(B)).
  arma::mat solveLyapunov(const arma::mat& B) const;
  const arma::mat& kronSumInv() const;
  // Starts the filter afresh for another series under the same records: the accumulators and
  // the derivative moments as after construction, the logs emptied, then reset(t0). What
  // depends on the records alone (the step cache among it) is kept, so a filter reused from
  // series to series computes the same numbers as a new one, without building anything again.
  void restart(double t0);
  // With keepAverage false the new interval average is not kept: the caller knows that no later
  // point needs it (nor any earlier one), so only the current state advances and the stack
  // stays empty; the moments and the smoother log end as after addTime(t) and a removal of
  // every interval.
  void addTime(double t, bool keepAverage = true);
  void removeTime(double t, bool mayRemoveLast);
  // Merges adjacent kept intervals at every inner boundary that is not in pendingStarts (sorted):
  // exact for the later points as long as no averaging observation still to come starts there.
  void mergeIntervals(const std::vector<double>& pendingStarts);
  void addInstantaneousObservation(const seriesPoint& point);
  void addNoninstantaneousObservation(const seriesPoint& point);
  // The one observation update; the two above only choose its selector. With loadings, dSel
  // holds the selector's derivative per parameter (none where it does not move) and basis the
  // selector of each state component in the joint space (z, x): h = L[k, ] basis.
  void addObservation(const seriesPoint& point, const observationSelector& selector,
                      const std::vector<observationSelector>* dSel = nullptr,
                      const arma::mat* basis = nullptr);
  // An input event: impulses jump the state (x <- x + B v), held inputs take their new values
  // for the steps that follow; a NaN leaves an input as it was.
  void applyInput(const seriesPoint& point);
  // The held inputs' values, zero before their first event.
  const arma::vec& heldInputs() const { return mHeld; }
  // An output time: the current moments go to the logs that keep records.
  void recordOutput();
  // A prediction point's selector: its signal goes to the logs, the moments stay as they are.
  void announcePrediction(const seriesPoint& point, const observationSelector& sel);

  // Starts or stops writing the events of the pass to a log (idempotent).
  void logTo(filterLog& log, bool on);
  bool logsTo(const filterLog& log) const;
  // The innovations of the pass into out; null records none.
  void recordInnovations(std::vector<innovationRecord>* out);

 private:
  std::vector<filterLog*> mLogs;
  bool conditionInstant(const seriesPoint& point, arma::uword k);
  bool conditionDesignInstant(const seriesPoint& point, arma::uword k);
  void levelWeights(arma::rowvec& h, arma::uword k, const double* design) const;
  bool mFullUpdate = false;  // some log replays gains: no in-place update, G on every step
  // scratch of the operations, kept for its capacity
  filterScratch mScratch;
  std::unique_ptr<observationTerms> mObservationTerms;
  intervalMerge mMergeScratch;
  std::vector<double> mTimesScratch;
  filterState mStart;       // the moments and their derivatives as construction leaves them

  arma::vec mHeld;  // the held inputs' current values (impulses' entries stay 0)
  bool mHeldNonzero = false;  // some held input is not zero: the steps are driven
  arma::vec mImpulse;         // scratch of applyInput
  std::vector<double> mInputWork;  // scratch of addInputStep, then its drive F b, K b / dt
  // the drive in mInputWork is that of step length mDriveDt under held values version
  // mDriveVersion (mHeldVersion counts their changes)
  double mDriveDt = -1.0;
  std::size_t mDriveVersion = 0, mHeldVersion = 0;
  std::vector<inputStepTerms> mInputCache;  // by step length
  std::size_t mLastInputTerms = 0;          // the entry the last step used
  const inputStepTerms& inputTermsFor(double dt);
  // The held inputs' terms of the step just taken (after its moments have advanced).
  void addInputStep(double dt, bool withAverage);
  void addLoadedObservation(const seriesPoint& point, const arma::mat* unitWeights);
  // The step quantities of length dt, cached by length; withAverage: also those of its average.
  void prepareStep(double dt, bool withAverage);
  void shortStepDerivatives(double dt, const stepChoice& choice, bool stateOnly);
};

#endif
