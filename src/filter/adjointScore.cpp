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
#include "../transition/inputTerms.h"
#include "../transition/stepAdjoint.h"
#include "../transition/stepBlocks.h"
#include "adjointState.h"
#include "observationTerms.h"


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

  adjointState s(work.scratch);
  const arma::uword N = pr.state().value.z.n_rows + n;
  s.muBar.zeros(N);
  s.SigmaBar.zeros(N, N);
  const std::size_t barSize = 5 * n * n;
  std::vector<double>& lengthBars = tape.lengthBars();
  lengthBars.assign(tape.mLengths.size() * barSize, 0.0);
  const auto barsOf = [&](std::size_t l) { return lengthBars.data() + l * barSize; };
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
        stepBackward(tape, st, n, s, barsOf(st.length));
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
