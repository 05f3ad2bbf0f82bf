// Backward pass of the filter. The moments live in the joint space of the kept averages z and
// the state x: mean mu, covariance Sigma (symmetric). Every forward operation is linear or a
// Kalman update in (mu, Sigma):
//   time step       mu' = T mu, Sigma' = T Sigma T' + N,  T = [[I, 0], [0, G], [0, E]],
//                   N = [[0, 0, 0], [0, Vavg, Cz], [0, Cz', Qdt]];
//   removal         drops the leading rows (and columns);
//   observation     u = Sigma g, S = g' u (+ R), v = a - g' mu, mu' = mu + u v / S,
//                   Sigma' = Sigma - u u' / S, loglik += -0.5 (ln S + v^2 / S + ln 2 pi).
// The adjoint of Sigma is kept symmetric: it only ever meets symmetric directions.
// Derivatives of the step quantities follow the forward code's first-derivative formulas term
// by term (transposed), so the two modes agree to rounding.
#include "adjointScore.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "../common/MatrixOps.h"
#include "../matexp/MatrixExpFrechet.h"
#include "../matexp/eigenFrechet.h"
#include "../transition/inputTerms.h"
#include "../transition/stepAdjoint.h"
#include "../transition/stepBlocks.h"
#include "observationTerms.h"

namespace {

using velmora::unvec;

// Adjoints of the step quantities of one step length, summed over its steps: five n x n
// matrices over the workspace at p.
struct lengthAdjoints {
  arma::mat G, E, Qdt, Vavg, Cz;
  lengthAdjoints(double* p, arma::uword n)
      : G(p, n, n, false, true), E(p + n * n, n, n, false, true),
        Qdt(p + 2 * n * n, n, n, false, true), Vavg(p + 3 * n * n, n, n, false, true),
        Cz(p + 4 * n * n, n, n, false, true) {}
};

// <X, Y> for members of equal shape; a member no observation uses may be empty.
double inner(const arma::mat& X, const arma::mat& Y) {
  return X.n_elem == 0 ? 0.0 : arma::accu(X % Y);
}

// Adjoints of the members that enter an observation directly, through its adjusted value
// a = y - theta - group offset - exo beta and its variance R (observationVariance).
struct directAdjoints {
  arma::mat theta, groupOffset, beta, add, mult, pow, loadings;

  explicit directAdjoints(const OUparam& p)
      : theta(arma::size(p.theta), arma::fill::zeros),
        groupOffset(arma::size(p.groupOffset), arma::fill::zeros),
        beta(p.hasExo ? arma::mat(arma::size(p.beta), arma::fill::zeros) : arma::mat()),
        add(arma::size(p.extraVarAdd), arma::fill::zeros),
        mult(arma::size(p.extraVarMult), arma::fill::zeros),
        pow(arma::size(p.extraVarPow), arma::fill::zeros),
        loadings(arma::size(p.loadings), arma::fill::zeros) {}

  void addObservation(const OUparam& p, const seriesPoint& point, double aBar, double RBar) {
    const unsigned k = static_cast<unsigned>(point.variable);
    const int g = point.group;
    const unsigned ug = static_cast<unsigned>(g);
    const arma::uword c = seriesColumn(point.series, p.theta.n_cols);
    if (p.hasLoadings()) {
      // a = y - L[k, ] theta - ...
      theta.col(c) -= aBar * p.loadings.row(k).t();
      loadings.row(k) -= aBar * p.theta.col(c).t();
    } else {
      theta(k, c) -= aBar;
    }
    if (p.hasExo) beta -= aBar * point.exo.row().t();
    if (g < 0) return;
    groupOffset(ug, seriesColumn(point.series, p.groupOffset.n_cols)) -= aBar;
    const arma::uword idx = p.indexByGroup ? ug : k;
    const observationVariance noise(p, g, k, point.varianceInput);
    add(idx, 0) += RBar * noise.dAdd;
    if (!noise.scaled) return;
    mult(idx, 0) += RBar * noise.dMult;
    pow(idx, 0) += RBar * noise.dPow;
  }

  double contract(const OUparam& D) const {
    return inner(theta, D.theta) + inner(groupOffset, D.groupOffset) + inner(beta, D.beta) +
           inner(add, D.extraVarAdd) + inner(mult, D.extraVarMult) + inner(pow, D.extraVarPow) +
           inner(loadings, D.loadings);
  }
};

// The adjoints of the joint mean and covariance, muBar and SigmaBar (kept symmetric).
struct adjointState {
  arma::vec muBar;
  arma::mat SigmaBar;
};

// With the selector g = L[k, ] basis, the adjoint of g is
//   gBar = -vBar mu + Sigma uBar + 2 SBar u   (u = Sigma g, S = g' u + R, v = a - g' mu)
// on the entry moments, and that of the loadings row basis gBar.
void loadingsBackward(const tapeObservation& o, const tapeObservationView& ov, double vBar,
                      const arma::vec& uBar, double SBar, directAdjoints& direct) {
  if (!ov.loaded || ov.loaded->basis.n_elem == 0) return;
  const tapeLoaded& L = *ov.loaded;
  arma::vec gBar = -vBar * L.mu;
  if (uBar.n_elem > 0) gBar += L.Sigma * uBar;
  if (SBar != 0.0) gBar += (2.0 * SBar) * ov.u;
  direct.loadings.row(static_cast<arma::uword>(o.point->variable)) += (L.basis * gBar).t();
}

void observationBackward(const tapeObservation& o, const tapeObservationView& ov, adjointState& s,
                         double& aBar, double& RBar, directAdjoints& direct) {
  const double v = o.v;
  if (o.degenerate) {
    // loglik += -0.5 v^2, v = a - g' mu
    aBar = -v;
    RBar = 0.0;
    if (ov.weights.n_elem == 0) {
      s.muBar(o.index) += v;
    } else {
      s.muBar.head(ov.weights.n_elem) += v * ov.weights.t();
    }
    loadingsBackward(o, ov, -v, arma::vec(), 0.0, direct);
    return;
  }
  const double S = o.S;
  const arma::vec& u = ov.u;
  const arma::vec w = s.SigmaBar * u;
  const double alpha = arma::dot(s.muBar, u);
  const double beta = arma::dot(u, w);
  const double vBar = (alpha - v) / S;
  const double SBar = (beta - alpha * v) / (S * S) - 0.5 * (1.0 / S - v * v / (S * S));
  const arma::vec uBar = s.muBar * (v / S) - w * (2.0 / S);
  aBar = vBar;
  RBar = SBar;  // as the forward derivatives, which add dR to dS also when R <= 0 is left out
  loadingsBackward(o, ov, vBar, uBar, SBar, direct);
  if (ov.weights.n_elem == 0) {
    const arma::uword k = o.index;
    s.muBar(k) -= vBar;
    s.SigmaBar.col(k) += 0.5 * uBar;
    s.SigmaBar.row(k) += 0.5 * uBar.t();
    s.SigmaBar(k, k) += SBar;
  } else {
    arma::vec g(s.muBar.n_elem, arma::fill::zeros);
    g.head(ov.weights.n_elem) = ov.weights.t();
    s.muBar -= vBar * g;
    s.SigmaBar += 0.5 * (uBar * g.t() + g * uBar.t()) + SBar * (g * g.t());
  }
}

// z' = M z for the kept averages; the state is untouched: mu_z = M' mu'_z,
// Sigma_zz = M' Sigma'_zz M, Sigma_zx = M' Sigma'_zx.
void mergeBackward(const intervalMerge& merge, arma::uword n, adjointState& s) {
  const arma::uword r1 = merge.newRows(), r0 = merge.oldRows();
  const arma::uword N0 = r0 + n;
  arma::mat zz = s.SigmaBar.submat(0, 0, r1 - 1, r1 - 1);
  arma::mat zx = s.SigmaBar.submat(0, r1, r1 - 1, r1 + n - 1);
  arma::mat mz = s.muBar.head(r1);
  merge.bothTransposed(zz);
  merge.rowsTransposed(zx);
  merge.rowsTransposed(mz);
  arma::vec mu(N0);
  arma::mat SigmaBar(N0, N0);
  mu.head(r0) = mz;
  mu.tail(n) = s.muBar.tail(n);
  SigmaBar.submat(0, 0, r0 - 1, r0 - 1) = zz;
  SigmaBar.submat(0, r0, r0 - 1, N0 - 1) = zx;
  SigmaBar.submat(r0, 0, N0 - 1, r0 - 1) = zx.t();
  SigmaBar.submat(r0, r0, N0 - 1, N0 - 1) = s.SigmaBar.submat(r1, r1, r1 + n - 1, r1 + n - 1);
  s.muBar.steal_mem(mu);
  s.SigmaBar.steal_mem(SigmaBar);
}

// The removed leading rows had no influence on what followed. With random levels the removed
// rows follow the `lead` rows of the levels.
void removalBackward(unsigned rows, arma::uword lead, adjointState& s) {
  if (lead > 0) {
    s.muBar.insert_rows(lead, rows);
    s.SigmaBar.insert_rows(lead, rows);
    s.SigmaBar.insert_cols(lead, rows);
    return;
  }
  const arma::uword N = s.muBar.n_elem;
  arma::vec mu(N + rows, arma::fill::zeros);
  arma::mat SigmaBar(N + rows, N + rows, arma::fill::zeros);
  if (N > 0) {
    mu.tail(N) = s.muBar;
    SigmaBar.submat(rows, rows, N + rows - 1, N + rows - 1) = s.SigmaBar;
  }
  s.muBar.steal_mem(mu);
  s.SigmaBar.steal_mem(SigmaBar);
}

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

void stepBackward(const tapeLengthView& L, bool average, const tapeStepView& st, arma::uword n,
                  adjointState& s, lengthAdjoints& bar) {
  if (!average) return stateStepBackward(L, st, n, s, bar);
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

// The inputs' part of the reverse pass. A step driven by b = B u added F b to the state and
// K b / dt to its average: with their adjoints mue and mug after the step, B gains
// F' mue u' + K' mug u' / dt and (F, K) gain (mue b', mug b' / dt), which one Frechet derivative
// of the block exponential at M' maps onto A (<X, L(M, D)> = <L(M', X), D>). An impulse v
// gives B the adjoint of the state times v'.
class inputAdjoints {
 public:
  inputAdjoints(const OUparam& p, const adjointTape& tape)
      : mP(p), mTape(tape), mNext(tape.mHeldSteps.size()), mImpulse(tape.mImpulses.size()) {
    if (p.hasInputs()) mBbar.zeros(p.input.n_rows, p.input.n_cols);
  }

  void impulse(const adjointState& s) {
    const arma::uword n = mP.input.n_rows, k = mP.input.n_cols;
    const arma::vec v(const_cast<double*>(mTape.mInputData.data() + mTape.mImpulses[--mImpulse]),
                      k, false, true);
    mBbar += s.muBar.tail(n) * v.t();
  }

  // Before the step's own reverse pass: muBar is that of the moments after the step. By hand:
  // on small states the library's temporaries would cost more than the step.
  void step(std::size_t index, const tapeStep& st, const adjointState& s, arma::uword n) {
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

  void finish(arma::mat& Abar) const {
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

  double contract(const OUparam& D) const {
    return D.input.n_elem > 0 ? arma::accu(mBbar % D.input) : 0.0;
  }

 private:
  struct lengthTerms {
    double dt = -1.0;
    inputStepTerms terms;
    arma::mat Fbar, Kbar;
  };
  lengthTerms& termsOf(std::size_t length, double dt, arma::uword n) {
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
  const OUparam& mP;
  const adjointTape& mTape;
  std::size_t mNext, mImpulse;
  arma::mat mBbar;
  std::vector<double> mB;  // b = B u of the step
  std::vector<lengthTerms> mLengths;
};

}  // namespace

arma::mat adjointScore(const OUprocess& pr, const std::vector<OUparam>& dParams) {
  adjointWorkspace work;
  return adjointScore(pr, dParams, work);
}

arma::mat adjointScore(const OUprocess& pr, const std::vector<OUparam>& dParams,
                       adjointWorkspace& work) {
  const adjointTape& tape = pr.mTape;
  const arma::uword n = pr.mDim;
  const OUparam& p = *pr.mParam;
  const std::size_t P = dParams.size();

  adjointState s;
  const arma::uword N = pr.mState.value.z.n_rows + n;
  s.muBar.zeros(N);
  s.SigmaBar.zeros(N, N);
  const std::size_t barSize = 5 * n * n;
  work.lengthBars.assign(tape.mLengths.size() * barSize, 0.0);
  const auto barsOf = [&](std::size_t l) { return work.lengthBars.data() + l * barSize; };
  const std::size_t nObs = tape.mObservations.size();
  directAdjoints direct(p);

  std::size_t iObs = nObs, iStep = tape.mSteps.size(), iRemoval = tape.mRemovedRows.size(),
              iMerge = tape.merges();
  inputAdjoints inputs(p, tape);
  for (auto it = tape.mEntries.rbegin(); it != tape.mEntries.rend(); ++it) {
    switch (*it) {
      case logEntry::record:
      case logEntry::prediction:
        break;
      case logEntry::observation: {
        const tapeObservation& o = tape.mObservations[--iObs];
        double aBar = 0.0, RBar = 0.0;
        observationBackward(o, tapeObservationView(tape, o), s, aBar, RBar, direct);
        direct.addObservation(p, *o.point, aBar, RBar);
        break;
      }
      case logEntry::removal:
        removalBackward(tape.mRemovedRows[--iRemoval], pr.mLevels, s);
        break;
      case logEntry::merge:
        mergeBackward(tape.mergeAt(--iMerge), n, s);
        break;
      case logEntry::impulse:
        inputs.impulse(s);
        break;
      case logEntry::step: {
        const tapeStep& st = tape.mSteps[--iStep];
        inputs.step(iStep, st, s, n);
        lengthAdjoints bar(barsOf(st.length), n);
        stepBackward(tapeLengthView(tape, tape.mLengths[st.length]), st.average,
                     tapeStepView(tape, st), n, s, bar);
        break;
      }
    }
  }

  // Back at the start the joint moments are those of the state alone, after the levels b ~
  // N(0, Psi) when there are any: their adjoint is the leading block of SigmaBar.
  const arma::uword lead = pr.mLevels;
  arma::mat levelBar;
  if (lead > 0) {
    levelBar = s.SigmaBar.submat(0, 0, lead - 1, lead - 1);
    const arma::vec mux = s.muBar.tail(n);
    const arma::mat Sxx = s.SigmaBar.submat(lead, lead, lead + n - 1, lead + n - 1);
    s.muBar = mux;
    s.SigmaBar = Sxx;
  }
  const arma::mat& A = pr.mDrift;
  const arma::mat& Sigma = pr.mDiffusion;
  const arma::mat& Ainv = pr.mDriftInv;
  const arma::mat& Kinv = pr.kronSumInv();
  if (work.dualOf.n_elem != A.n_elem || !std::equal(A.begin(), A.end(), work.dualOf.begin())) {
    work.dual = eigenFrechet(A.t());
    work.dualOf = A;
  }
  baseAdjoints base(n, work.dual);
  arma::mat blockScore(P, 1, arma::fill::zeros);  // steps whose moments came from the blocks
  for (std::size_t l = 0; l < tape.mLengths.size(); ++l) {
    const tapeLength& info = tape.mLengths[l];
    const lengthAdjoints bars(barsOf(l), n);
    if (info.method == stepMethod::blocks) {
      stepBlocksBackward(pr.mBlocks, A, Sigma, info.dt,
                         stepMoments{bars.G, bars.Qdt, bars.Vavg, bars.Cz}, dParams, blockScore);
      transitionBackward(bars.E, A, info.dt, base);
      continue;
    }
    const tapeLengthView L(tape, info);
    lengthBackward(lengthRecord{info.dt, info.method, info.seriesTerms, info.hasAverage, L.E, L.ImE,
                                L.G, L.Qdt, L.q, L.Hv, L.Cv},
                   momentBars{bars.G, bars.E, bars.Qdt, bars.Vavg, bars.Cz}, A, Sigma, Ainv, Kinv,
                   base, work.step);
  }
  if (!p.hasStart) {
    // stationary start: P0 = unvec(Kinv vec(Sigma))
    const arma::vec vSigma = arma::vectorise(Sigma);
    base.diffusion += kinvAdjoint(Kinv, arma::vectorise(s.SigmaBar), vSigma, n, base.A);
  }
  base.A -= Ainv.t() * base.Ainv * Ainv.t();  // dAinv = -Ainv dA Ainv
  inputs.finish(base.A);

  arma::mat score(P, 1);
  for (std::size_t k = 0; k < P; ++k) {
    const OUparam& D = dParams[k];
    score(k, 0) = arma::accu(base.A % D.drift) + arma::accu(base.diffusion % D.diffusion) +
                  arma::dot(s.muBar, startDeviation(p.hasStart, D)) + direct.contract(D) +
                  blockScore(k, 0) + inner(levelBar, D.levelCov) +
                  (D.startCov.is_empty() ? 0.0 : inner(s.SigmaBar, D.startCov)) +
                  inputs.contract(D);
  }
  return score;
}
