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
#include "../matexp/MatrixExp.h"
#include "../matexp/MatrixExpFrechet.h"
#include "../matexp/eigenFrechet.h"
#include "adjointState.h"
#include "inputTerms.h"
#include "observationTerms.h"
#include "stepBlocks.h"
#include "stepDoubling.h"

namespace {

using velmora::unvec;

// Adjoints of the quantities that depend on the parameters alone, and the eigen basis of A'
// through which every step length maps the adjoint of its transition onto A.
struct baseAdjoints {
  arma::mat A, diffusion, Ainv;  // of the drift, the diffusion Sigma and the drift's inverse
  const eigenFrechet& transposed;
  baseAdjoints(arma::uword n, const eigenFrechet& dual)
      : A(n, n, arma::fill::zeros),
        diffusion(n, n, arma::fill::zeros),
        Ainv(n, n, arma::fill::zeros),
        transposed(dual) {}
};


// y = Kinv b with dKinv = -Kinv dK Kinv and dK vec(V) = vec(dA V + V dA'):
// <ybar, dKinv b> = -<Lam Y' + Lam' Y, dA>, Lam = unvec(Kinv' ybar), Y = unvec(Kinv b).
// Returns Lam, the adjoint of b.
arma::mat kinvAdjoint(const arma::mat& Kinv, const arma::vec& ybar, const arma::vec& b,
                      arma::uword n, arma::mat& Abar) {
  const arma::mat Lam = unvec(Kinv.t() * ybar, n);
  const arma::mat Y = unvec(Kinv * b, n);
  Abar -= Lam * Y.t() + Lam.t() * Y;
  return Lam;
}

// Short steps: G and the step moments are the power series
//   G = sum_k X^k / (k+1)!, X = -A dt;  Q_0 = C_0 = Sigma, Q_k = -(A Q_(k-1) + Q_(k-1) A'),
//   C_k = Q_k - C_(k-1) A';  Qdt = sym sum s_k Q_k, Cz = sum s_k C_k / (k+2),
//   Vavg = sym sum s_k (C_k + C_k') / ((k+2)(k+3)),  s_k = dt^(k+1) / (k+1)!,
// read backwards through their recurrences.
void seriesBackward(const tapeLength& L, const lengthAdjoints& in, const arma::mat& A,
                    const arma::mat& Sigma, baseAdjoints& base, adjointWorkspace& work) {
  const int K = L.seriesTerms;
  const double dt = L.dt;
  const arma::mat X = -dt * A;
  std::vector<arma::mat>& term = work.term;
  term.resize(K + 1);
  term[0] = arma::eye(arma::size(A));
  for (int k = 1; k <= K; ++k) term[k] = term[k - 1] * X / (k + 1.0);
  arma::mat Tb = in.G, Xb(arma::size(A), arma::fill::zeros);
  for (int k = K; k >= 1; --k) {
    // term_k = term_(k-1) X / (k+1); Tb is the adjoint of term_k
    Xb += term[k - 1].t() * Tb / (k + 1.0);
    Tb = in.G + Tb * X.t() / (k + 1.0);
  }
  base.A -= dt * Xb;

  std::vector<arma::mat>& Q = work.Q;
  std::vector<arma::mat>& C = work.C;
  std::vector<double>& s = work.s;
  Q.resize(K + 1);
  C.resize(K + 1);
  s.resize(K + 1);
  Q[0] = Sigma;
  C[0] = Sigma;
  s[0] = dt;
  for (int k = 1; k <= K; ++k) {
    Q[k] = -(A * Q[k - 1] + Q[k - 1] * A.t());
    C[k] = Q[k] - C[k - 1] * A.t();
    s[k] = s[k - 1] * dt / (k + 1.0);
  }
  const arma::mat Qs = 0.5 * (in.Qdt + in.Qdt.t());
  const arma::mat Vs = 0.5 * (in.Vavg + in.Vavg.t());
  arma::mat Qb, Cb;  // adjoints of Q_(k+1), C_(k+1) while k runs down
  for (int k = K; k >= 0; --k) {
    arma::mat Cbk = in.Cz * (s[k] / (k + 2.0)) + Vs * (2.0 * s[k] / ((k + 2.0) * (k + 3.0)));
    arma::mat Qbk = Qs * s[k];
    if (k < K) {
      Cbk -= Cb * A;
      Qbk -= A.t() * Qb + Qb * A;
    }
    if (k > 0) {
      Qbk += Cbk;
      base.A -= Qbk * Q[k - 1].t() + Qbk.t() * Q[k - 1] + Cbk.t() * C[k - 1];
    } else {
      base.diffusion += Qbk + Cbk;
    }
    Qb = std::move(Qbk);
    Cb = std::move(Cbk);
  }
}

// dE = L(-A dt, -dA dt), whose adjoint is the Frechet derivative at -A' dt:
// <Ebar, dE> = <L(-A' dt, -Ebar dt), dA>.
void transitionBackward(const arma::mat& Eb, const arma::mat& A, double dt, baseAdjoints& base) {
  // Where the basis is well conditioned the Daleckii-Krein sum costs a fraction of the
  // exponential of size 2n, which would otherwise dominate the whole backward pass.
  const eigenFrechet& dual = base.transposed;
  if (dual.usable() && std::isfinite(dt) && Eb.is_finite()) {
    base.A += dual.first(-dt, dual.toBasis(Eb));
    return;
  }
  const arma::uword n = A.n_rows;
  arma::mat M(2 * n, 2 * n, arma::fill::zeros);
  M.submat(0, 0, n - 1, n - 1) = A.t();
  M.submat(n, n, 2 * n - 1, 2 * n - 1) = A.t();
  M.submat(0, n, n - 1, 2 * n - 1) = Eb;
  const arma::mat expM = MatrixExp(M)(-dt);
  base.A += expM.submat(0, n, n - 1, 2 * n - 1);
}

// Transposes the first-derivative step formulas of the forward time step:
//   dG = (dAinv (I - E) - Ainv dE) / dt,  dq = F vec(dSigma) - vec(dE Sigma E' + E Sigma dE'),
//   dQdt = unvec(dKinv q + Kinv dq),  dY = unvec(dKinv Hv + Kinv vec(dH)) / dt,
//   dVavg = dY + dY',  dCz = unvec(dKinv Cv + Kinv vec(dCm)),
// with dH and dCm the derivatives of the matrices inside Hv and Cv.
void lengthBackward(const tapeLength& info, const tapeLengthView& L, const lengthAdjoints& in,
                    const arma::mat& A, const arma::mat& Sigma, const arma::mat& Ainv,
                    const arma::mat& Kinv, baseAdjoints& base, adjointWorkspace& work) {
  if (info.method == stepMethod::doubling) {
    // back through the doublings, then through the series of the short step they start from
    const doublingLevels lv = stepDoublingLevels(A, Sigma, info.dt);
    const stepMoments b =
        stepDoublingBackward(lv, A, info.dt, stepMoments{in.G, in.Qdt, in.Vavg, in.Cz}, base.A);
    tapeLength shortStep = info;
    shortStep.dt = lv.h;
    shortStep.method = stepMethod::powerSeries;
    shortStep.seriesTerms = lv.terms;
    work.shortBars.assign(5 * A.n_elem, 0.0);
    lengthAdjoints shortBars(work.shortBars.data(), A.n_rows);
    shortBars.G = b.G;
    shortBars.Qdt = b.Qdt;
    shortBars.Vavg = b.Vavg;
    shortBars.Cz = b.Cz;
    seriesBackward(shortStep, shortBars, A, Sigma, base, work);
    transitionBackward(in.E, A, info.dt, base);
    return;
  }
  if (info.method == stepMethod::powerSeries) {
    seriesBackward(info, in, A, Sigma, base, work);
    transitionBackward(in.E, A, info.dt, base);
    return;
  }
  const arma::uword n = A.n_rows;
  const double dt = info.dt;
  const arma::mat& G = L.G;
  const arma::mat& E = L.E;
  arma::mat Gb = in.G, Eb = in.E, Qb = in.Qdt;
  if (!info.hasAverage) {
    // only steps without their average used this length: E and Qdt alone
    const arma::mat B = kinvAdjoint(Kinv, arma::vectorise(Qb), L.q, n, base.A);
    base.diffusion += B - E.t() * B * E;
    Eb -= B * E * Sigma.t() + B.t() * E * Sigma;
    transitionBackward(Eb, A, dt, base);
    return;
  }
  const arma::mat ImG = arma::eye(n, n) - G;
  const arma::mat GSigma = G * Sigma;

  // dCz
  const arma::mat Cb = kinvAdjoint(Kinv, arma::vectorise(in.Cz), L.Cv, n, base.A);
  base.diffusion += Cb * G - G.t() * Cb * E;
  Gb += Cb.t() * Sigma - Cb * E * Sigma.t();
  Eb -= Cb.t() * GSigma;

  // dVavg
  const arma::mat Yb = (in.Vavg + in.Vavg.t()) / dt;
  const arma::mat Hb = kinvAdjoint(Kinv, arma::vectorise(Yb), L.Hv, n, base.A);
  base.Ainv += Hb * (ImG * Sigma).t() - Hb.t() * GSigma + Hb.t() * L.Qdt / dt;
  Gb -= Ainv.t() * Hb * Sigma.t() + Hb * Ainv * Sigma.t();
  base.diffusion += (Ainv * ImG).t() * Hb - G.t() * Hb * Ainv;
  Qb += Hb * Ainv / dt;

  // dQdt
  const arma::mat B = kinvAdjoint(Kinv, arma::vectorise(Qb), L.q, n, base.A);
  // F' vec(B) = vec(B - E' B E), F = I - kron(E, E)
  base.diffusion += B - E.t() * B * E;
  Eb -= B * E * Sigma.t() + B.t() * E * Sigma;

  // dG
  base.Ainv += Gb * L.ImE.t() / dt;
  Eb -= Ainv.t() * Gb / dt;

  transitionBackward(Eb, A, dt, base);
}

}  // namespace

arma::mat adjointScore(const OUprocess& pr, const std::vector<OUparam>& dParams) {
  adjointWorkspace work;
  return adjointScore(pr, dParams, work);
}

arma::mat adjointScore(const OUprocess& pr, const std::vector<OUparam>& dParams,
                       adjointWorkspace& work) {
  const adjointTape& tape = pr.tape();
  const arma::uword n = pr.dim();
  const OUparam& p = pr.param();
  const std::size_t P = dParams.size();

  adjointState s;
  const arma::uword N = pr.state().value.z.n_rows + n;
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
        removalBackward(tape.mRemovedRows[--iRemoval], pr.levels(), s);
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
  const arma::uword lead = pr.levels();
  arma::mat levelBar;
  if (lead > 0) {
    levelBar = s.SigmaBar.submat(0, 0, lead - 1, lead - 1);
    const arma::vec mux = s.muBar.tail(n);
    const arma::mat Sxx = s.SigmaBar.submat(lead, lead, lead + n - 1, lead + n - 1);
    s.muBar = mux;
    s.SigmaBar = Sxx;
  }
  const driftAlgebra& alg = pr.algebra();
  const arma::mat& A = alg.A;
  const arma::mat& Sigma = alg.Sigma;
  const arma::mat& Ainv = alg.Ainv;
  const arma::mat& Kinv = alg.Kinv;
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
      stepBlocksBackward(alg.blocks, A, Sigma, info.dt,
                         stepMoments{bars.G, bars.Qdt, bars.Vavg, bars.Cz}, dParams, blockScore);
      transitionBackward(bars.E, A, info.dt, base);
      continue;
    }
    lengthBackward(info, tapeLengthView(tape, info), bars, A, Sigma, Ainv, Kinv, base, work);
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
