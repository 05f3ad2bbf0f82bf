// Construction precomputes everything that depends on the parameters alone: the Kronecker sum
// K = kron(A, I) + kron(I, A) (K vec(V) = vec(A V + V A')), its inverse, the inverse of A, their
// first and second derivatives, the stationary covariance and its derivatives; for a drift with a
// well-conditioned eigen basis, that basis solves the pass's Lyapunov equations (those of the
// averages and of their derivatives).
#include "OUprocess.h"

#include "observationTerms.h"

#include <algorithm>
#include <limits>

#include "../common/MatrixOps.h"

namespace {

using velmora::unvec;

// kron(X, I) + kron(I, X): vec(X V + V X') = kronSum(X) vec(V)
arma::mat kronSum(const arma::mat& X, const arma::mat& I) {
  return arma::kron(X, I) + arma::kron(I, X);
}

// The eigen basis takes the Lyapunov solves of a pass (and of its averages' derivatives) from
// n = 3 on: below, the Kronecker sum is no larger than 4 x 4 and cheaper than the decomposition.
// Whether the basis is well conditioned decides the rest.
// The covariance a given start has: none, or (beside a diffuse part) that of its stationary block.
arma::mat givenStartCov(const OUparam& D, arma::uword n) {
  return D.startCov.is_empty() ? arma::mat(arma::zeros(n, n)) : D.startCov;
}

lyapunovEigen lyapunovBasis(const arma::mat& A) {
  if (A.n_rows < 3) return lyapunovEigen(arma::mat());
  return lyapunovEigen(A);
}

}  // namespace

OUprocess::OUprocess(const OUparam& param, const std::vector<OUparam>& dParams,
                     const std::vector<OUparam>& ddParams, bool wantSmoother, bool perObsScore)
    : mPerObsScore(perObsScore),
      mLogLik(0.0),
      mDim(param.theta.n_rows),
      mLevels(param.levelCov.n_rows),
      mLevelTerms(mDim > 0 ? mLevels / mDim : 0),
      mParam(&param),
      mDParams(&dParams),
      mDDParams(&ddParams),
      mDrift(param.drift),
      mDiffusion(param.diffusion),
      mIdentity(arma::eye(param.drift.n_rows, param.drift.n_rows)),
      mLyapunov(lyapunovBasis(mDrift)),
      mKronSum(kronSum(mDrift, mIdentity)),
      mSlowRate(driftInverses(mDrift, mKronSum, !param.hasStart, mDriftInv, mKronSumInv)),
      // A stationary start always reads it: where it overflows (a drift too close to singular)
      // the pass must fail, not start from a zero variance.
      mStationaryCov(mSlowRate > 0.0 || !param.hasStart ? solveLyapunov(mDiffusion)
                                                        : arma::zeros(mDim, mDim)),
      mDriftExp(mDrift),
      mState{Moments::state(arma::mat(), arma::zeros(mDim, mDim)), {}, {}},
      mDriftExpD(mDrift),
      mDriftExpDD(mDrift),
      mLastDt(std::numeric_limits<double>::infinity()),
      mWantHessian(false),
      mObservationTerms(std::make_unique<observationTerms>()) {
  mBlocks = findDriftBlocks(param.driftPattern, mDrift);
  const std::size_t P = dParams.size();
  const arma::uword n = mDim;
  mScore.zeros(P, perObsScore ? 0 : 1);
  mHessian.zeros(P, P);
  logTo(mSmoother, wantSmoother);
  mSmoother.mLead = mLevels;
  mWantHessian = !ddParams.empty() && ddParams.size() == P * (P + 1) / 2;
  if (mLevels > 0) mState.value.levelStack(param.levelCov);

  const arma::mat& I = mIdentity;
  const arma::mat& Kinv = mKronSumInv;
  const arma::mat& Ainv = mDriftInv;
  const arma::vec vSigma = arma::vectorise(mDiffusion);

  mDKronSum.reserve(P);
  mDKronSumInv.reserve(P);
  mDDriftInv.reserve(P);
  mDStationaryCov.reserve(P);
  mState.d.reserve(P);
  for (std::size_t k = 0; k < P; ++k) {
    const OUparam& D = dParams[k];
    mDriftExpD.push_back(D.drift);
    mDKronSum.push_back(kronSum(D.drift, I));
    mDKronSumInv.push_back(-Kinv * mDKronSum[k] * Kinv);
    mDDriftInv.push_back(-Ainv * D.drift * Ainv);
    // d unvec(Kinv vec(Sigma)): of a stationary start, and of every closed-form step's Qdt
    mDStationaryCov.push_back(
        unvec(mDKronSumInv[k] * vSigma + Kinv * arma::vectorise(D.diffusion), n));
    mState.d.push_back(Moments::state(startDeviation(param.hasStart, D),
                                      param.hasStart ? givenStartCov(D, n) : mDStationaryCov[k]));
    if (mLevels > 0) mState.d.back().levelStack(D.levelCov);
  }

  if (!mWantHessian) {
    mStart = mState;
    return;
  }
  const std::size_t nPairs = ddParams.size();
  mDDKronSum.reserve(nPairs);
  mDDKronSumInv.reserve(nPairs);
  mDDDriftInv.reserve(nPairs);
  mDDStationaryCov.reserve(nPairs);
  mState.dd.reserve(nPairs);
  std::size_t c = 0;
  for (std::size_t i = 0; i < P; ++i) {
    const OUparam& Di = dParams[i];
    const arma::mat& dKi = mDKronSum[i];
    for (std::size_t j = i; j < P; ++j, ++c) {
      const OUparam& Dj = dParams[j];
      const OUparam& DD = ddParams[c];
      const arma::mat& dKj = mDKronSum[j];
      mDriftExpDD.push_back(Di.drift, Dj.drift, DD.drift);
      mDDKronSum.push_back(kronSum(DD.drift, I));
      // d2(X^-1) = X^-1 dXi X^-1 dXj X^-1 - X^-1 ddX X^-1 + X^-1 dXj X^-1 dXi X^-1
      const arma::mat KdKi = Kinv * dKi;
      const arma::mat KdKj = Kinv * dKj;
      mDDKronSumInv.push_back((KdKi * KdKj - Kinv * mDDKronSum[c] + KdKj * KdKi) * Kinv);
      const arma::mat AdAi = Ainv * Di.drift;
      const arma::mat AdAj = Ainv * Dj.drift;
      mDDDriftInv.push_back((AdAi * AdAj - Ainv * DD.drift + AdAj * AdAi) * Ainv);
      mDDStationaryCov.push_back(
          unvec(mDDKronSumInv[c] * vSigma + mDKronSumInv[i] * arma::vectorise(Dj.diffusion) +
                    mDKronSumInv[j] * arma::vectorise(Di.diffusion) +
                    Kinv * arma::vectorise(DD.diffusion),
                n));
      mState.dd.push_back(Moments::state(startDeviation(param.hasStart, DD),
                                         param.hasStart ? givenStartCov(DD, n)
                                                        : mDDStationaryCov[c]));
      if (mLevels > 0) mState.dd.back().levelStack(DD.levelCov);
    }
  }
  mStart = mState;
}

OUprocess::~OUprocess() = default;

void OUprocess::reset(double t0) {
  mState.value.clearStack();
  if (mLevels > 0) mState.value.levelStack(mParam->levelCov);
  mState.value.m = startDeviation(mParam->hasStart, *mParam);
  // stationary covariance: A V + V A' = Sigma
  if (!mParam->hasStart) mState.value.P = mStationaryCov;
  if (mParam->hasDiffuseStart()) mState.value.P = mParam->startCov;
  mTimes.assign(1, t0);
  mHeld.zeros(mParam->input.n_cols);
  mHeldNonzero = false;
  ++mHeldVersion;
  mSmoother.clear();
  mTape.clear();
}

void OUprocess::restart(double t0) {
  const arma::uword P = mDParams->size();
  mLogLik = 0.0;
  mScore.zeros(P, mPerObsScore ? 0 : 1);
  mHessian.zeros(P, P);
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
  mFullUpdate = std::any_of(mLogs.begin(), mLogs.end(),
                            [](const filterLog* l) { return l->needsFullUpdate(); });
}

bool OUprocess::logsTo(const filterLog& log) const {
  return std::find(mLogs.begin(), mLogs.end(), &log) != mLogs.end();
}

void OUprocess::recordInnovations(std::vector<innovationRecord>* out) {
  mInnovationLog.mOut = out;
  logTo(mInnovationLog, out != nullptr);
}

void OUprocess::recordOutput() {
  const Moments& M = mState.value;
  const recordInfo r{mTimes.back(), M.m, M.z, M.P, M.W, M.C};
  for (filterLog* log : mLogs) log->record(r);
}

const arma::mat& OUprocess::kronSumInv() const {
  if (mKronSumInv.is_empty()) {
    mKronSum = kronSum(mDrift, mIdentity);
    mKronSumInv = arma::inv(mKronSum);
  }
  return mKronSumInv;
}

arma::mat OUprocess::solveLyapunov(const arma::mat& B) const {
  if (mLyapunov.usable()) return mLyapunov.solve(B);
  return unvec(kronSumInv() * arma::vectorise(B), mDim);
}
