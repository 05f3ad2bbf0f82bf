// Kalman-type filter of one series under one parameter record: the current state (as its
// deviation from theta) and a stack of interval averages, with exact first and second parameter
// derivatives of all moments, the log-likelihood, score and Hessian accumulators, and the
// smoother log. It reads the pass's drift algebra (driftAlgebra.h) by reference, keeps the step
// quantities of its lengths in a cache of its own (stepLengthCache.h) and owns its moments: no
// other file reads its members.
#ifndef VELMORA_FILTER_OUPROCESS_H
#define VELMORA_FILTER_OUPROCESS_H

#include <memory>
#include <vector>

#include "../common/MatrixLib.h"
#include "../matexp/MatrixExpDoubleFrechet.h"
#include "../matexp/MatrixExpFrechet.h"
#include "../model/seriesPoint.h"
#include "../params/OUparam.h"
#include "../moments/Moments.h"
#include "../logs/adjointTape.h"
#include "driftAlgebra.h"
#include "../logs/filterLog.h"
#include "filterScratch.h"
#include "../logs/innovationRecord.h"
#include "../transition/inputTerms.h"
#include "../moments/intervalMerge.h"
#include "../logs/modifiedBrysonFrazier.h"
#include "../moments/observationSelector.h"
#include "stepLengthCache.h"
#include "../transition/stepMethod.h"
#include "../transition/stepSeries.h"
#include "../transition/stepTerms.h"

struct observationTerms;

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
  // A filter of the pass whose algebra it reads; the algebra (and the records it borrows) must
  // outlive the filter.
  OUprocess(const driftAlgebra& algebra, bool wantSmoother, bool perObsScore);
  // A filter with an algebra of its own. Second derivatives are carried only when ddParams holds
  // exactly P(P+1)/2 pair records.
  OUprocess(const OUparam& param, const std::vector<OUparam>& dParams,
            const std::vector<OUparam>& ddParams, bool wantSmoother, bool perObsScore);
  // The records are borrowed, so a temporary one would be read after its end.
  OUprocess(OUparam&&, const std::vector<OUparam>&, const std::vector<OUparam>&, bool, bool) = delete;
  ~OUprocess();
  OUprocess(const OUprocess&) = delete;
  OUprocess& operator=(const OUprocess&) = delete;

  void reset(double t0);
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
  // An input event: impulses jump the state (x <- x + B v), held inputs take their new values
  // for the steps that follow; a NaN leaves an input as it was.
  void applyInput(const seriesPoint& point);
  // An output time: the current moments go to the logs that keep records.
  void recordOutput();

  // Starts or stops writing the events of the pass to a log (idempotent).
  void logTo(filterLog& log, bool on);
  bool logsTo(const filterLog& log) const;
  // The innovations of the pass into out; null records none.
  void recordInnovations(std::vector<innovationRecord>* out);

  // X with A X + X A' = B (the algebra's solve).
  arma::mat solveLyapunov(const arma::mat& B) const { return mAlg.solveLyapunov(B); }

  // What the filter has accumulated and where it stands.
  double logLik() const { return mLogLik; }
  const arma::mat& score() const {
    trimScore();
    return mScore;
  }
  const arma::mat& hessian() const { return mHessian; }
  arma::mat takeScore() {
    trimScore();
    return std::move(mScore);
  }
  arma::mat takeHessian() { return std::move(mHessian); }
  const filterState& state() const { return mState; }
  const std::vector<double>& times() const { return mTimes; }
  const arma::vec& heldInputs() const { return mHeld; }  // zero before their first event
  unsigned dim() const { return mDim; }
  arma::uword levels() const { return mLevels; }
  const OUparam& param() const { return *mParam; }
  bool wantsHessian() const { return mWantHessian; }
  const driftAlgebra& algebra() const { return mAlg; }
  const stepLengthCache& steps() const { return mSteps; }
  // The logs it can write (each records only while logTo has it on).
  adjointTape& tape() { return mTape; }
  const adjointTape& tape() const { return mTape; }
  modifiedBrysonFrazier& smoother() { return mSmoother; }
  // The value moments of a filter without derivatives, which the simulation draws from and
  // conditions on its draws.
  Moments& momentsToDraw() { return mState.value; }

 private:
  friend struct filterTestAccess;  // the C++ tests set up moments by hand

  OUprocess(std::unique_ptr<const driftAlgebra> own, const driftAlgebra* shared,
            bool wantSmoother, bool perObsScore);

  std::unique_ptr<const driftAlgebra> mOwnAlgebra;  // null when the pass's is read
  const driftAlgebra& mAlg;
  bool mPerObsScore;
  double mLogLik = 0.0;
  unsigned mDim;
  // Rows of the random per-series coefficients at the head of the interval stack (0 without):
  // mLevelTerms per component, component by component (mDim rows for levels alone).
  arma::uword mLevels;
  arma::uword mLevelTerms;
  const OUparam* mParam;
  const std::vector<OUparam>* mDParams;
  const std::vector<OUparam>* mDDParams;
  bool mWantHessian;
  std::vector<double> mTimes;
  filterState mState;  // the moments, their derivatives per parameter and per pair
  filterState mStart;  // the moments and their derivatives as construction leaves them
  // with per-observation scores mScoreCols columns in use, the rest spare (openScoreColumn)
  mutable arma::mat mScore;
  arma::mat mHessian;
  stepLengthCache mSteps;
  // The derivatives of the transition, copied from the algebra: they keep tables of the last
  // step length, so every filter evaluates its own.
  MatrixExpFrechet mExpD;
  MatrixExpDoubleFrechet mExpDD;
  std::vector<double> mConditionWork;  // workspace of the observation update without derivatives
  modifiedBrysonFrazier mSmoother;
  adjointTape mTape;  // for the reverse-mode gradient
  innovationLog mInnovationLog;
  std::vector<filterLog*> mLogs;
  bool mFullUpdate = false;  // some log replays gains: no in-place update, G on every step
  // scratch of the operations, kept for its capacity
  filterScratch mScratch;
  std::unique_ptr<observationTerms> mObservationTerms;
  intervalMerge mMergeScratch;
  std::vector<double> mTimesScratch;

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
  arma::uword mScoreCols = 0;               // of mScore (last: the hot members keep their places)
  void trimScore() const {
    if (mPerObsScore && mScore.n_cols != mScoreCols) mScore.resize(mScore.n_rows, mScoreCols);
  }

  // The one observation update; the two public ones only choose its selector. With loadings,
  // dSel holds the selector's derivative per parameter (none where it does not move) and basis
  // the selector of each state component in the joint space (z, x): h = L[k, ] basis.
  void addObservation(const seriesPoint& point, const observationSelector& selector,
                      const std::vector<observationSelector>* dSel = nullptr,
                      const arma::mat* basis = nullptr);
  // A prediction point's selector: its signal goes to the logs, the moments stay as they are.
  void announcePrediction(const seriesPoint& point, const observationSelector& sel);
  bool conditionInstant(const seriesPoint& point, arma::uword k);
  bool conditionDesignInstant(const seriesPoint& point, arma::uword k);
  void levelWeights(arma::rowvec& h, arma::uword k, const double* design) const;
  const inputStepTerms& inputTermsFor(double dt);
  // The held inputs' terms of the step just taken (after its moments have advanced).
  void addInputStep(double dt, bool withAverage);
  void addLoadedObservation(const seriesPoint& point, const arma::mat* unitWeights);
  // The step quantities of length dt, cached by length; withAverage: also those of its average.
  void prepareStep(double dt, bool withAverage);
  void shortStepDerivatives(double dt, const stepChoice& choice, bool stateOnly);
  // The derivative moments' part of a step (first derivatives, then pairs), from entry values.
  void propagateDerivatives(double dt, bool withAverage);
};

#endif
