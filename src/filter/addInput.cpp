// Inputs that drive the state: impulses jump it (x <- x + B v), held inputs add F b to the state
// and K b / dt to the step's average (b = B u, F and K from one exponential of the block
// generator, inputTerms.h), with their first and second derivatives; the reverse pass's part
// beside them.
#include <cmath>
#include <vector>

#include "../matexp/MatrixExpFrechet.h"
#include "OUprocess.h"
#include "adjointState.h"

namespace {
// Step lengths whose input terms are kept.
const std::size_t kCachedInputLengths = 16;

}  // namespace

const inputStepTerms& OUprocess::inputTermsFor(double dt) {
  if (mLastInputTerms < mInputCache.size() && mInputCache[mLastInputTerms].dt == dt)
    return mInputCache[mLastInputTerms];
  for (std::size_t i = 0; i < mInputCache.size(); ++i) {
    if (mInputCache[i].dt == dt) {
      mLastInputTerms = i;
      return mInputCache[i];
    }
  }
  if (mInputCache.size() == kCachedInputLengths) mInputCache.erase(mInputCache.begin());
  mInputCache.emplace_back();
  computeInputStepTerms(mAlg.A, *mDParams, *mDDParams, mWantHessian, dt, mInputCache.back());
  mLastInputTerms = mInputCache.size() - 1;
  return mInputCache.back();
}

// Called only while some held input is not zero. The value's drive (F b, K b / dt) is kept for
// the next step of the same length under the same inputs, the common case of regular times.
void OUprocess::addInputStep(double dt, bool withAverage) {
  const arma::uword n = mDim, k = mHeld.n_elem;
  const bool same = dt == mDriveDt && mDriveVersion == mHeldVersion;
  const bool derivatives = !mDParams->empty();
  const inputStepTerms* terms = nullptr;
  mInputWork.resize(3 * n);
  double* b = mInputWork.data();
  double* f = b + n;
  double* g = f + n;
  if (!same || derivatives) {
    terms = &inputTermsFor(dt);
    // b = B u by hand: on small states the library's temporaries would cost more than the step
    const arma::mat& B = mParam->input;
    for (arma::uword i = 0; i < n; ++i) {
      double x = 0.0;
      for (arma::uword j = 0; j < k; ++j) x += B.at(i, j) * mHeld[j];
      b[i] = x;
    }
  }
  if (!same) {
    for (arma::uword i = 0; i < n; ++i) {
      double x = 0.0, y = 0.0;
      for (arma::uword l = 0; l < n; ++l) {
        x += terms->F.at(i, l) * b[l];
        y += terms->K.at(i, l) * b[l];
      }
      f[i] = x;
      g[i] = y / dt;
    }
    mDriveDt = dt;
    mDriveVersion = mHeldVersion;
  }
  // m += F b, the average's block += K b / dt
  Moments& V = mState.value;
  const arma::uword z0 = V.z.n_rows - n;
  for (arma::uword i = 0; i < n; ++i) {
    V.m[i] += f[i];
    if (withAverage) V.z[z0 + i] += g[i];
  }
  if (!derivatives) return;
  const inputStepTerms& t = *terms;
  const std::vector<OUparam>& dParams = *mDParams;
  const std::size_t P = dParams.size();
  const arma::vec bv(b, n);
  const auto add = [&](Moments& M, const arma::vec& mean, const arma::vec& avg) {
    M.m += mean;
    if (withAverage) M.z.tail_rows(n) += avg / dt;
  };
  std::vector<arma::vec> db(P);
  for (std::size_t r = 0; r < P; ++r)
    db[r] = dParams[r].input.n_elem > 0 ? arma::vec(dParams[r].input * mHeld) : arma::zeros(n);
  for (std::size_t r = 0; r < P; ++r) {
    arma::vec mean = t.F * db[r], avg = t.K * db[r];
    if (!t.dF[r].is_empty()) {
      mean += t.dF[r] * bv;
      avg += t.dK[r] * bv;
    }
    add(mState.d[r], mean, avg);
  }
  if (!mWantHessian) return;
  std::size_t c = 0;
  for (std::size_t i = 0; i < P; ++i) {
    for (std::size_t j = i; j < P; ++j, ++c) {
      // B is affine in the parameters: its second derivatives vanish
      arma::vec mean(n, arma::fill::zeros), avg(n, arma::fill::zeros);
      if (!t.ddF[c].is_empty()) {
        mean += t.ddF[c] * bv;
        avg += t.ddK[c] * bv;
      }
      if (!t.dF[i].is_empty()) {
        mean += t.dF[i] * db[j];
        avg += t.dK[i] * db[j];
      }
      if (!t.dF[j].is_empty()) {
        mean += t.dF[j] * db[i];
        avg += t.dK[j] * db[i];
      }
      add(mState.dd[c], mean, avg);
    }
  }
}

void OUprocess::applyInput(const seriesPoint& point) {
  if (!mParam->hasInputs()) return;
  const arma::uword k = mParam->input.n_cols, n = mDim;
  mImpulse.zeros(k);
  bool jumps = false;
  for (arma::uword c = 0; c < k && c < point.exo.n_elem; ++c) {
    const double x = point.exo(c);
    if (std::isnan(x)) continue;
    if (mParam->inputImpulse(c) != 0) {
      mImpulse[c] = x;
      jumps = jumps || x != 0.0;
    } else if (mHeld[c] != x) {
      mHeld[c] = x;
      ++mHeldVersion;
    }
  }
  mHeldNonzero = false;
  for (arma::uword c = 0; c < k; ++c) mHeldNonzero = mHeldNonzero || mHeld[c] != 0.0;
  if (!jumps) return;
  for (filterLog* log : mLogs) log->impulse(mImpulse);
  const arma::mat& B = mParam->input;
  for (arma::uword i = 0; i < n; ++i)
    for (arma::uword c = 0; c < k; ++c) mState.value.m[i] += B.at(i, c) * mImpulse[c];
  const std::vector<OUparam>& dParams = *mDParams;
  for (std::size_t r = 0; r < dParams.size(); ++r)
    if (dParams[r].input.n_elem > 0) mState.d[r].m += dParams[r].input * mImpulse;
}

// The inputs' part of the reverse pass (adjointState.h).
void inputAdjoints::impulse(const adjointState& s) {
  const arma::uword n = mP.input.n_rows, k = mP.input.n_cols;
  const arma::vec v(const_cast<double*>(mTape.mInputData.data() + mTape.mImpulses[--mImpulse]),
                    k, false, true);
  mBbar += s.muBar.tail(n) * v.t();
}

void inputAdjoints::step(std::size_t index, const tapeStep& st, const adjointState& s,
                         arma::uword n) {
  if (mNext == 0 || mTape.mHeldSteps[mNext - 1].step != index) return;
  const double* u = mTape.mInputData.data() + mTape.mHeldSteps[--mNext].at;
  const tapeLength& L = mTape.mLengths[st.length];
  lengthTerms& t = termsOf(st.length, L.dt, n);
  const arma::mat& B = mP.input;
  const arma::uword k = B.n_cols, N1 = s.muBar.n_elem;
  mB.resize(n);
  for (arma::uword i = 0; i < n; ++i) {
    double x = 0.0;
    for (arma::uword j = 0; j < k; ++j) x += B.at(i, j) * u[j];
    mB[i] = x;
  }
  // (F, K) gain (mu b', ...); B gains (F' mu) u'
  const auto add = [&](const double* mu, const arma::mat& F, arma::mat& Fbar, double w) {
    for (arma::uword l = 0; l < n; ++l)
      for (arma::uword i = 0; i < n; ++i) Fbar.at(i, l) += w * mu[i] * mB[l];
    for (arma::uword i = 0; i < n; ++i) {
      double x = 0.0;
      for (arma::uword l = 0; l < n; ++l) x += F.at(l, i) * mu[l];
      for (arma::uword j = 0; j < k; ++j) mBbar.at(i, j) += w * x * u[j];
    }
  };
  add(s.muBar.memptr() + N1 - n, t.terms.F, t.Fbar, 1.0);
  if (st.average) add(s.muBar.memptr() + N1 - 2 * n, t.terms.K, t.Kbar, 1.0 / L.dt);
}

void inputAdjoints::finish(arma::mat& Abar) const {
  for (const lengthTerms& t : mLengths) {
    if (t.dt < 0) continue;
    const arma::uword n = t.Fbar.n_rows;
    const arma::mat M = inputGenerator(mP.drift);
    arma::mat X(3 * n, 3 * n, arma::fill::zeros);
    X.submat(0, n, n - 1, 2 * n - 1) = t.Fbar;
    X.submat(0, 2 * n, n - 1, 3 * n - 1) = t.Kbar;
    MatrixExpFrechet adjoint(M.t());
    adjoint.push_back(X);
    Abar -= adjoint(t.dt, 0).submat(0, 0, n - 1, n - 1);
  }
}

inputAdjoints::lengthTerms& inputAdjoints::termsOf(std::size_t length, double dt,
                                                  arma::uword n) {
  if (mLengths.size() <= length) mLengths.resize(length + 1);
  lengthTerms& t = mLengths[length];
  if (t.dt < 0) {
    t.dt = dt;
    computeInputStepTerms(mP.drift, {}, {}, false, dt, t.terms);
    t.Fbar.zeros(n, n);
    t.Kbar.zeros(n, n);
  }
  return t;
}
