// Construction builds the per-series start: the moments at the start and their derivatives
// per record and per pair (those of a stationary start read the algebra's V and its
// derivatives); what depends on the records alone is the algebra's.
#include "OUprocess.h"

#include "observationTerms.h"

#include <algorithm>
#include <limits>

namespace {

// The covariance a given start has: none, or (beside a diffuse part) that of its stationary block.
arma::mat givenStartCov(const OUparam& D, arma::uword n) {
  return D.startCov.is_empty() ? arma::mat(arma::zeros(n, n)) : D.startCov;
}

}  // namespace

OUprocess::OUprocess(const driftAlgebra& algebra, bool wantSmoother, bool perObsScore)
    : OUprocess(nullptr, &algebra, wantSmoother, perObsScore) {}

OUprocess::OUprocess(const OUparam& param, const std::vector<OUparam>& dParams,
                     const std::vector<OUparam>& ddParams, bool wantSmoother, bool perObsScore)
    : OUprocess(std::make_unique<const driftAlgebra>(param, dParams, ddParams), nullptr,
                wantSmoother, perObsScore) {}

// Exactly one of own and shared is given. The algebra is bound first because nearly all the later
// initialisers read through mAlg: a filter with its own algebra points into it, one of a pass into
// the shared one.
OUprocess::OUprocess(std::unique_ptr<const driftAlgebra> own, const driftAlgebra* shared,
                     bool wantSmoother, bool perObsScore)
    : mOwnAlgebra(std::move(own)),
      mAlg(shared ? *shared : *mOwnAlgebra),
      mPerObsScore(perObsScore),
      mDim(static_cast<unsigned>(mAlg.n)),
      mLevels(mAlg.param->levelCov.n_rows),
      mLevelTerms(mDim > 0 ? mLevels / mDim : 0),
      mParam(mAlg.param),
      mDParams(mAlg.dParams),
      mDDParams(mAlg.ddParams),
      mWantHessian(mAlg.wantHessian),
      mState{Moments::state(arma::mat(), arma::zeros(mDim, mDim)), {}, {}},
      mExpD(mAlg.expD),
      mExpDD(mAlg.expDD),
      mObservationTerms(std::make_unique<observationTerms>()) {
  const OUparam& param = *mParam;
  const std::vector<OUparam>& dParams = *mDParams;
  const std::size_t P = dParams.size();
  const arma::uword n = mDim;
  // Per-observation scores start with no column, so 3 parameters give a 3 x 0 matrix; otherwise a
  // single column accumulates the sum.
  mScore.zeros(P, perObsScore ? 0 : 1);
  mHessian.zeros(P, P);
  logTo(mSmoother, wantSmoother);
  mSmoother.mLead = mLevels;
  if (mLevels > 0) mState.value.levelStack(param.levelCov);
  // the start's moments along one record (or pair) D with the algebra's dV of it
  const auto startAlong = [&](const OUparam& D, const arma::mat& dV) {
    // The value record's hasStart decides for the derivative records too, so value and derivatives
    // describe the same kind of start. Only a start that is not given takes its covariance
    // derivative from dV.
    Moments M = Moments::state(startDeviation(param.hasStart, D),
                               param.hasStart ? givenStartCov(D, n) : dV);
    if (mLevels > 0) M.levelStack(D.levelCov);
    return M;
  };
  mState.d.reserve(P);
  for (std::size_t k = 0; k < P; ++k) mState.d.push_back(startAlong(dParams[k], mAlg.dV[k]));
  if (mWantHessian) {
    const std::vector<OUparam>& ddParams = *mDDParams;
    mState.dd.reserve(ddParams.size());
    for (std::size_t c = 0; c < ddParams.size(); ++c)
      mState.dd.push_back(startAlong(ddParams[c], mAlg.ddV[c]));
  }
  // The snapshot's value part still has an empty mean; reset fills it in, so restart must copy
  // first and call reset afterwards.
  mStart = mState;
}

OUprocess::~OUprocess() = default;

// Sets only the value moments, times, held inputs and two logs. Derivative moments and
// accumulators keep their contents, which is why a reused filter goes through restart.
void OUprocess::reset(double t0) {
  mState.value.clearStack();
  if (mLevels > 0) mState.value.levelStack(mParam->levelCov);
  mState.value.m = startDeviation(mParam->hasStart, *mParam);
  // stationary covariance: A V + V A' = Sigma
  if (!mParam->hasStart) mState.value.P = mAlg.V;
  // A given start without a diffuse part gets no covariance here: it relies on the zero matrix
  // left by construction or copied back from mStart.
  if (mParam->hasDiffuseStart()) mState.value.P = mParam->startCov;
  mTimes.assign(1, t0);
  mHeld.zeros(mParam->input.n_cols);
  mHeldNonzero = false;
  // A new version keeps the drive cached in mInputWork under the old held values from being taken
  // for current.
  ++mHeldVersion;
  mSmoother.clear();
  mTape.clear();
}

void OUprocess::restart(double t0) {
  const arma::uword P = mDParams->size();
  mLogLik = 0.0;
  mScore.zeros(P, mPerObsScore ? 0 : 1);
  mScoreCols = 0;
  mHessian.zeros(P, P);
  // Assigns by index, so both lists must have equal length; they do, as mStart was copied from
  // mState.
  const auto copy = [](const std::vector<Moments>& from, std::vector<Moments>& to) {
    for (std::size_t k = 0; k < from.size(); ++k) to[k] = from[k];
  };
  copy(mStart.d, mState.d);
  copy(mStart.dd, mState.dd);
  mState.value = mStart.value;
  reset(t0);
}

void OUprocess::logTo(filterLog& log, bool on) {
  const auto at = std::find(mLogs.begin(), mLogs.end(), &log);
  if (on && at == mLogs.end()) mLogs.push_back(&log);
  if (!on && at != mLogs.end()) mLogs.erase(at);
  // Recomputed from the logs still attached, so detaching the last one that needs full updates
  // allows in-place updates again.
  mFullUpdate = std::any_of(mLogs.begin(), mLogs.end(),
                            [](const filterLog* l) { return l->needsFullUpdate(); });
}

bool OUprocess::logsTo(const filterLog& log) const {
  return std::find(mLogs.begin(), mLogs.end(), &log) != mLogs.end();
}

// The vector is borrowed and must stay alive until recording is switched off with null.
void OUprocess::recordInnovations(std::vector<innovationRecord>* out) {
  mInnovationLog.mOut = out;
  logTo(mInnovationLog, out != nullptr);
}

// Needs an earlier reset or restart, since mTimes is empty after construction.
void OUprocess::recordOutput() {
  const Moments& M = mState.value;
  const recordInfo r{mTimes.back(), M.m, M.z, M.P, M.W, M.C};
  for (filterLog* log : mLogs) log->record(r);
}
