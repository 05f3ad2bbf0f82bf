// Kalman-type filter of one series under one parameter record: the current state (as its
// deviation from theta) and a stack of interval averages, with exact first and second parameter
// derivatives of all moments, the log-likelihood, score and Hessian accumulators, and the
// smoother log.
#ifndef VELMORA_FILTER_OUPROCESS_H
#define VELMORA_FILTER_OUPROCESS_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../matexp/MatrixExp.h"
#include "../matexp/MatrixExpDoubleFrechet.h"
#include "../matexp/MatrixExpFrechet.h"
#include "../params/OUparam.h"
#include "adjointTape.h"
#include "innovationRecord.h"
#include "modifiedBrysonFrazier.h"
#include "seriesPoint.h"

// Quantities of a time step that depend on its length alone (and on the parameter record), so
// that they are kept with the transition and reused for equal steps.
struct stepTerms {
  arma::mat AinvT, ImE, G, ImG, Qdt, GSigma, SigmaAinvT, Vavg, Cz;
  arma::vec q;   // F vec(Sigma) = K vec(Qdt)
  arma::vec Hv;  // vec(Ainv (I - G) Sigma - G Sigma Ainv' + Qdt Ainv' / dt)
  arma::vec Cv;  // vec(Sigma G' - G Sigma E')
  int seriesTerms = 0;  // > 0: a short step, G and the moments from that many series terms
};

class OUprocess {
 public:
  bool mPerObsScore;
  double mLogLik;
  unsigned mDim;
  std::vector<double> mTimes;
  const OUparam* mParam;
  const std::vector<OUparam>* mDParams;
  const std::vector<OUparam>* mDDParams;
  arma::mat mDrift;
  arma::mat mDiffusion;
  arma::mat mIdentity;
  arma::mat mKronSum;
  arma::mat mKronSumInv;
  arma::mat mDriftInv;
  MatrixExp mDriftExp;
  arma::mat mAvgCov;
  arma::mat mAvgStateCov;
  arma::mat mStateCov;
  arma::mat mAvgMean;
  arma::mat mStateMean;
  arma::mat mScore;
  MatrixExpFrechet mDriftExpD;
  std::vector<arma::mat> mDKronSum;
  std::vector<arma::mat> mDKronSumInv;
  std::vector<arma::mat> mDDriftInv;
  std::vector<arma::mat> mDAvgMean;
  std::vector<arma::mat> mDStateMean;
  std::vector<arma::mat> mDAvgCov;
  std::vector<arma::mat> mDAvgStateCov;
  std::vector<arma::mat> mDStateCov;
  arma::mat mHessian;
  MatrixExpDoubleFrechet mDriftExpDD;
  std::vector<arma::mat> mDDKronSum;
  std::vector<arma::mat> mDDKronSumInv;
  std::vector<arma::mat> mDDDriftInv;
  std::vector<arma::mat> mDDAvgMean;
  std::vector<arma::mat> mDDStateMean;
  std::vector<arma::mat> mDDAvgCov;
  std::vector<arma::mat> mDDAvgStateCov;
  std::vector<arma::mat> mDDStateCov;
  double mLastDt;
  arma::mat mTransition;
  arma::mat mIminusEE;
  stepTerms mStepTerms;  // for mLastDt
  modifiedBrysonFrazier mSmoother;
  adjointTape mTape;  // for the reverse-mode gradient; off unless the caller switches it on
  bool mWantHessian;
  std::vector<innovationRecord>* mInnovations = nullptr;  // borrowed; null records nothing

  // The records are borrowed and must outlive the object. Second derivatives are carried only
  // when ddParams holds exactly P(P+1)/2 pair records.
  OUprocess(const OUparam& param, const std::vector<OUparam>& dParams,
            const std::vector<OUparam>& ddParams, bool wantSmoother, bool perObsScore);
  OUprocess(const OUprocess&) = delete;
  OUprocess& operator=(const OUprocess&) = delete;

  void reset(double t0);
  void addTime(double t);
  void removeTime(double t, bool mayRemoveLast);
  void addInstantaneousObservation(const seriesPoint& point);
  void addNoninstantaneousObservation(const seriesPoint& point);
  arma::mat sampleCurrent();
  arma::mat sampleHist();
};

#endif
