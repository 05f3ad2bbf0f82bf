// Prediction step over [t_prev, t] for the state deviation x, dx = -A x dt + noise(Sigma):
//   x(t) = E x(t_prev) + w,  avg over the step = G x(t_prev) + u,  E = exp(-A dt),
//   G = Ainv (I - E) / dt,  Var(w) = Qdt,  Var(u) = Vavg,  Cov(u, w) = Cz,
// with the Lyapunov equations A X + X A' = B of the average solved by solveLyapunov and
// Qdt = V - E V E' from the stationary covariance V.
// The first and second parameter derivatives of all moments follow by the product rule, term by
// term, and are propagated before the moments change so that every update reads entry values.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../common/MatrixOps.h"
#include "../transition/closedFormStep.h"
#include "../transition/fixedMatrix.h"
#include "../transition/stepSeries.h"
#include "OUprocess.h"
#include "adjointState.h"
#include "stepDerivatives.h"

// On a short step the derivatives of its moments along every record and pair, from the series
// (of Qdt alone when stateOnly: the step keeps no average); nothing otherwise.
void OUprocess::shortStepDerivatives(double dt, const stepChoice& choice, bool stateOnly) {
  const std::vector<OUparam>& dParams = *mDParams;
  stepCacheEntry& e = mSteps.current;
  if (dParams.empty() && e.seriesD.empty() && e.seriesDD.empty()) return;
  const bool series = choice.method != stepMethod::closedForm;
  // the doubling gives every part anyway
  e.seriesStateOnly = stateOnly && choice.method == stepMethod::powerSeries;
  e.seriesD.resize(series ? dParams.size() : 0);
  for (std::size_t k = 0; k < e.seriesD.size(); ++k)
    e.seriesD[k] = stepMomentsDBy(choice, mAlg.A, mAlg.Sigma, dt, dParams[k].drift,
                                  dParams[k].diffusion, e.seriesStateOnly);
  e.seriesDD.resize(series && mWantHessian ? mDDParams->size() : 0);
  if (e.seriesDD.empty()) return;
  const std::vector<bool>& stepFree = stepFreeRecords(dParams, mScratch.stepFree);
  std::size_t c = 0;
  for (std::size_t i = 0; i < e.seriesD.size(); ++i) {
    for (std::size_t j = i; j < dParams.size(); ++j, ++c) {
      if (pairMovesNoStep(stepFree, i, j, (*mDDParams)[c])) continue;
      e.seriesDD[c] = stepMomentsDDBy(choice, mAlg.A, mAlg.Sigma, dt, dParams[i].drift,
                                      dParams[i].diffusion, dParams[j].drift,
                                      dParams[j].diffusion, (*mDDParams)[c].drift,
                                      (*mDDParams)[c].diffusion, e.seriesStateOnly);
    }
  }
}

// The quantities of the step length dt in the cache's current entry: unchanged for the last
// length, copied for a kept one, computed otherwise; the terms of the average are completed when
// a step first needs them.
void OUprocess::prepareStep(double dt, bool withAverage) {
  // Derivatives and logs read the average terms of every series step; an objective pass only
  // those of a step that keeps its average.
  const bool bare = mDParams->empty() && mLogs.empty();
  const auto needsAverage = [&](bool series) { return withAverage || (series && !bare); };
  const auto missesAverage = [&] {
    return !mSteps.current.terms.hasAverage && needsAverage(mSteps.current.terms.series());
  };
  if (mSteps.recall(dt)) {
    if (!missesAverage() && !(withAverage && mSteps.current.seriesStateOnly)) return;
    if (missesAverage())
      averageStepTerms(mSteps.current.terms, dt, mAlg.Ainv, *this, mAlg.Sigma, mSteps.current.E);
    if (withAverage && mSteps.current.seriesStateOnly)
      shortStepDerivatives(dt, chooseStep(mAlg.exp.mNorm, mAlg.slowRate, dt), false);
    return mSteps.storeCompleted();
  }
  stepCacheEntry& e = mSteps.current;
  e.dt = dt;
  mAlg.exp(-dt, e.E);
  if (!mDParams->empty()) {  // only the derivatives multiply by F
    e.F = arma::kron(e.E, e.E);  // F = I - kron(E, E), in place
    e.F *= -1.0;
    e.F.diag() += 1.0;
  }
  const stepChoice choice = chooseStep(mAlg.exp.mNorm, mAlg.slowRate, dt, &mAlg.blocks);
  computeStepTerms(e.terms, dt, mAlg.A, choice, mAlg.Ainv, *this, mAlg.Sigma, e.E, mAlg.V,
                   needsAverage(choice.method != stepMethod::closedForm));
  e.dE.resize(mDParams->size());
  for (std::size_t k = 0; k < e.dE.size(); ++k)
    e.dE[k] = mExpD(-dt, static_cast<unsigned>(k));
  e.ddE.resize(mWantHessian ? mDDParams->size() : 0);
  for (std::size_t c = 0; c < e.ddE.size(); ++c)
    e.ddE[c] = mExpDD(-dt, static_cast<unsigned>(c));
  shortStepDerivatives(dt, choice, !withAverage);
  mSteps.remember();
}

void OUprocess::addTime(double t, bool keepAverage) {
  if (mTimes.empty()) throw std::logic_error("addTime(): the filter has not been reset");
  const double dt = t - mTimes.back();
  // Nothing is kept before t (random levels aside): the state alone advances and t becomes the
  // only kept time.
  const bool withAverage = keepAverage || mState.value.z.n_rows > mLevels;
  if (withAverage) {
    mTimes.push_back(t);
  } else {
    mTimes.back() = t;
  }

  // A log that replays gains wants G even of a step that keeps no average.
  prepareStep(dt, withAverage || mFullUpdate);
  const arma::mat& E = mSteps.current.E;

  const stepEvent event{dt, mSteps.current.terms, E, mState.value, withAverage,
                        mHeldNonzero ? &mHeld : nullptr};
  for (filterLog* log : mLogs) log->step(event);

  if (!mDParams->empty()) propagateDerivatives(dt, withAverage);

  const arma::mat& G = mSteps.current.terms.G;
  if (withAverage) {
    // Var(u) and Cov(u, w) of the new average given the state at the step's start
    const arma::mat& Vavg = mSteps.current.terms.Vavg;
    const arma::mat& Cz = mSteps.current.terms.Cz;
    Moments& M = mState.value;
    const arma::mat Xc = M.C * G.t();
    const arma::mat GP = G * M.P;
    arma::mat z = arma::join_cols(M.z, G * M.m);
    arma::mat C = arma::join_cols(M.C * E.t(), GP * E.t() + Cz);
    arma::mat W = blockCov(M.W, Xc, Vavg + GP * G.t());
    M.z.steal_mem(z);
    M.C.steal_mem(C);
    M.W.steal_mem(W);
  } else if (mLevels > 0) {
    arma::mat& C0 = mState.value.C;
    if (C0.n_rows == C0.n_cols) {
      arma::mat C = C0 * E.t();
      C0.steal_mem(C);
    } else {
      // random coefficients: C E' in place row by row, where the product would go to the BLAS
      // for a few elements
      const arma::uword r = C0.n_rows, n = C0.n_cols;
      double row[8];
      double* tmp = n <= 8 ? row : nullptr;
      std::vector<double> wide(n <= 8 ? 0 : n);
      if (!tmp) tmp = wide.data();
      for (arma::uword b = 0; b < r; ++b) {
        for (arma::uword i = 0; i < n; ++i) {
          double s = 0.0;
          for (arma::uword j = 0; j < n; ++j) s += C0.at(b, j) * E.at(i, j);
          tmp[i] = s;
        }
        for (arma::uword i = 0; i < n; ++i) C0.at(b, i) = tmp[i];
      }
    }
  }
  // m <- E m, P <- E (P E') + Qdt
  const bool fixed = onFixedSize(mDim, [&](auto size) {
    using M = fixedMatrix<decltype(size)::value>;
    using V = fixedMatrix<decltype(size)::value, 1>;
    const M e = M::of(E);
    (e * V::of(mState.value.m)).into(mState.value.m.memptr());
    (e * (M::of(mState.value.P) * transpose(e)) + M::of(mSteps.current.terms.Qdt)).into(mState.value.P);
  });
  if (!fixed) {
    arma::mat stateMean = E * mState.value.m;
    arma::mat stateCov = E * arma::mat(mState.value.P * E.t()) + mSteps.current.terms.Qdt;
    mState.value.m.steal_mem(stateMean);
    mState.value.P.steal_mem(stateCov);
  }
  if (!mHeldNonzero) return;
  if (mDParams->empty() && dt == mDriveDt && mDriveVersion == mHeldVersion) {
    // the kept drive (F b, K b / dt) of the same length and inputs, in place
    const double* f = mInputWork.data() + mDim;
    Moments& V = mState.value;
    for (arma::uword i = 0; i < mDim; ++i) V.m[i] += f[i];
    if (withAverage)
      for (arma::uword i = 0; i < mDim; ++i) V.z[V.z.n_rows - mDim + i] += f[mDim + i];
    return;
  }
  addInputStep(dt, withAverage);
}

// The step read backwards: mu' = T mu, Sigma' = T Sigma T' + N with T = [[I, 0], [0, G], [0, E]]
// and N = [[0, 0, 0], [0, Vavg, Cz], [0, Cz', Qdt]] (no G row without the average).
namespace {

// A step that keeps no average beside random levels b: (b, x') = (b, E x + w), T = [[I, 0],
// [0, E]]; with [C; P] the entry columns of x, <SigmaBar', T Sigma T'> moves E by
// 2 SigmaBar'_x. [C; E P].
void levelStateStepBackward(const tapeLengthView& L, const tapeStepView& st, arma::uword n,
                            adjointState& s, lengthAdjoints& bar) {
  const arma::mat& E = L.E;
  const arma::uword l = s.muBar.n_elem - n, N = l + n;
  arma::mat X = st.cross;
  X.tail_rows(n) = E * X.tail_rows(n);
  const arma::mat Sx = s.SigmaBar.rows(l, N - 1);
  bar.E += s.muBar.tail(n) * st.m.t() + 2.0 * Sx * X;
  bar.Qdt += Sx.cols(l, N - 1);
  s.muBar.tail(n) = E.t() * s.muBar.tail(n);
  const arma::mat Sbx = s.SigmaBar.submat(0, l, l - 1, N - 1) * E;
  const arma::mat Sxx = E.t() * Sx.cols(l, N - 1) * E;
  s.SigmaBar.submat(0, l, l - 1, N - 1) = Sbx;
  s.SigmaBar.submat(l, 0, N - 1, l - 1) = Sbx.t();
  s.SigmaBar.submat(l, l, N - 1, N - 1) = 0.5 * (Sxx + Sxx.t());
}

// The same on one or two components, on the stack, from the tape's arrays: the library's
// bookkeeping of these 2 x 2 products (and of the views on the tape) costs more than their
// arithmetic, once per step of a long series.
template <int N>
void stateStepBackwardOn(const double* Ep, const double* mp, adjointState& s, double* bars) {
  using M = fixedMatrix<N>;
  using V = fixedMatrix<N, 1>;
  double* Eb = bars + N * N;
  double* Qb = bars + 2 * N * N;
  const M E = M::of(Ep);
  const M S = M::of(s.SigmaBar);
  const V mu = V::of(s.muBar.memptr());
  const M SE = S * E;
  (M::of(Eb) + (mu * fixedMatrix<1, N>::of(mp) + SE * M::of(mp + N) * 2.0)).into(Eb);
  (M::of(Qb) + S).into(Qb);
  (transpose(E) * mu).into(s.muBar.memptr());
  const M Smm = transpose(E) * SE;
  ((Smm + transpose(Smm)) * 0.5).into(s.SigmaBar.memptr());
}

// A step that keeps no average (nothing else is kept): x' = E x + w, Var(w) = Qdt.
void stateStepBackward(const tapeLengthView& L, const tapeStepView& st, arma::uword n,
                       adjointState& s, lengthAdjoints& bar) {
  if (s.muBar.n_elem > n) return levelStateStepBackward(L, st, n, s, bar);
  const arma::mat& E = L.E;
  bar.E += s.muBar * st.m.t() + 2.0 * s.SigmaBar * E * st.cross;
  bar.Qdt += s.SigmaBar;
  arma::vec mu = E.t() * s.muBar;
  const arma::mat Smm = E.t() * s.SigmaBar * E;
  s.muBar.steal_mem(mu);
  s.SigmaBar = 0.5 * (Smm + Smm.t());
}

}  // namespace

void stepBackward(const adjointTape& tape, const tapeStep& step, arma::uword n, adjointState& s,
                  double* bars) {
  const tapeLength& length = tape.mLengths[step.length];
  if (!step.average && s.muBar.n_elem == n &&
      onFixedSize(n, [&](auto size) {
        stateStepBackwardOn<decltype(size)::value>(tape.lengthData(length), tape.stepData(step),
                                                   s, bars);
      }))
    return;
  const tapeLengthView L(tape, length);
  const tapeStepView st(tape, step);
  lengthAdjoints bar(bars, n);
  if (!step.average) return stateStepBackward(L, st, n, s, bar);
  const arma::uword N1 = s.muBar.n_elem;  // r + 2n after the step
  const arma::uword r = N1 - 2 * n;
  const arma::uword g0 = r, e0 = r + n;
  const arma::mat& G = L.G;
  const arma::mat& E = L.E;
  const arma::mat& cross = st.cross;  // [C; P] on entry

  // T [C; P] = [C; G P; E P]
  arma::mat X(N1, n);
  if (r > 0) X.rows(0, r - 1) = cross.rows(0, r - 1);
  const arma::mat P = cross.rows(r, r + n - 1);
  X.rows(g0, g0 + n - 1) = G * P;
  X.rows(e0, e0 + n - 1) = E * P;

  const arma::mat Sg = s.SigmaBar.rows(g0, g0 + n - 1);
  const arma::mat Se = s.SigmaBar.rows(e0, e0 + n - 1);
  const arma::vec mug = s.muBar.subvec(g0, g0 + n - 1);
  const arma::vec mue = s.muBar.subvec(e0, e0 + n - 1);
  bar.G += mug * st.m.t() + 2.0 * Sg * X;
  bar.E += mue * st.m.t() + 2.0 * Se * X;
  bar.Vavg += Sg.cols(g0, g0 + n - 1);
  bar.Cz += 2.0 * Sg.cols(e0, e0 + n - 1);
  bar.Qdt += Se.cols(e0, e0 + n - 1);

  // muBar = T' muBar', SigmaBar = T' SigmaBar' T
  const arma::mat Tm = arma::join_cols(G, E);
  const arma::mat Y = s.SigmaBar.cols(g0, e0 + n - 1) * Tm;  // N1 x n
  const arma::uword N = r + n;
  arma::vec mu(N);
  arma::mat SigmaBar(N, N);
  if (r > 0) {
    mu.head(r) = s.muBar.head(r);
    SigmaBar.submat(0, 0, r - 1, r - 1) = s.SigmaBar.submat(0, 0, r - 1, r - 1);
    SigmaBar.submat(0, r, r - 1, N - 1) = Y.rows(0, r - 1);
    SigmaBar.submat(r, 0, N - 1, r - 1) = Y.rows(0, r - 1).t();
  }
  mu.tail(n) = G.t() * mug + E.t() * mue;
  const arma::mat Smm = Tm.t() * Y.rows(g0, e0 + n - 1);
  SigmaBar.submat(r, r, N - 1, N - 1) = 0.5 * (Smm + Smm.t());
  s.muBar.steal_mem(mu);
  s.SigmaBar.steal_mem(SigmaBar);
}
