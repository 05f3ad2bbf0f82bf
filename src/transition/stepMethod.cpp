#include "stepMethod.h"

#include <algorithm>

#include "../common/MatrixOps.h"
#include "stepDoubling.h"

namespace {

// Below this product of the slowest rate and the step, I - E and F lose more than about
// eps / 1e-3 of their relative digits in the slow directions, and the derivatives (which divide
// by the rates once more) twice that many: the step is doubled instead.
const double kClosedFormBelow = 1e-3;

}  // namespace

double driftInverses(const arma::mat& A, const arma::mat& K, bool required, arma::mat& Ainv,
                     arma::mat& Kinv) {
  if (required) {
    Kinv = arma::inv(K);
    Ainv = arma::inv(A);
  } else if (!velmora::usableInverse(K, Kinv) || !velmora::usableInverse(A, Ainv)) {
    Ainv.zeros(arma::size(A));
    Kinv.zeros(arma::size(K));
    return 0.0;
  }
  if (A.n_elem == 0) return 0.0;
  return velmora::slowestRate(Ainv, Kinv);
}

stepChoice chooseStep(double normA, double slowRate, double dt, const driftBlocks* blocks) {
  const int terms = shortStepTerms(normA, dt);
  if (terms > 0) return stepChoice{stepMethod::powerSeries, terms};
  if (slowRate * dt >= kClosedFormBelow) return stepChoice{stepMethod::closedForm, 0};
  if (blocks != nullptr && blocks->holds()) {
    if (blocks->invertible.n_elem == 0)
      return stepChoice{stepMethod::powerSeries, blocks->walkTerms()};
    // the invertible block's closed forms lose digits as those of a whole drift do
    if (blocks->slowRate * dt >= kClosedFormBelow)
      return stepChoice{stepMethod::blocks, 0, blocks};
  }
  return stepChoice{stepMethod::doubling, 0};
}

stepMoments stepMomentsBy(const stepChoice& c, const arma::mat& A, const arma::mat& Sigma,
                          double dt) {
  if (c.method == stepMethod::doubling) return stepDoubling(A, Sigma, dt);
  if (c.method == stepMethod::blocks) return stepBlocks(*c.blocks, A, Sigma, dt);
  return stepSeries(A, Sigma, dt, c.seriesTerms);
}

stepMoments stepMomentsDBy(const stepChoice& c, const arma::mat& A, const arma::mat& Sigma,
                           double dt, const arma::mat& dA, const arma::mat& dSigma,
                           bool stateOnly) {
  if (c.method == stepMethod::doubling) return stepDoublingD(A, Sigma, dt, dA, dSigma);
  if (c.method == stepMethod::blocks) return stepBlocksD(*c.blocks, A, Sigma, dt, dA, dSigma);
  return stepSeriesD(A, Sigma, dt, c.seriesTerms, dA, dSigma, stateOnly);
}

stepMoments stepMomentsDDBy(const stepChoice& c, const arma::mat& A, const arma::mat& Sigma,
                            double dt, const arma::mat& dAi, const arma::mat& dSigmai,
                            const arma::mat& dAj, const arma::mat& dSigmaj, const arma::mat& ddA,
                            const arma::mat& ddSigma, bool stateOnly) {
  // The moments are linear in Sigma: where the drift moves along one record of the pair only
  // (and not with the pair), the second derivative is the first along that record of the
  // moments driven by the other's dSigma, plus those driven by ddSigma; G does not move. A first
  // order series in place of a second order one.
  if (velmora::isExactlyZero(ddA)) {
    const bool iFixed = velmora::isExactlyZero(dAi), jFixed = velmora::isExactlyZero(dAj);
    if (iFixed != jFixed) {
      const arma::mat& S = iFixed ? dSigmai : dSigmaj;
      stepMoments m;
      if (velmora::isExactlyZero(S) && velmora::isExactlyZero(ddSigma)) {
        m.G.zeros(arma::size(A));
        m.Qdt = m.Vavg = m.Cz = m.G;
        return m;
      }
      m = stepMomentsDBy(c, A, S, dt, iFixed ? dAj : dAi, ddSigma, stateOnly);
      if (!m.G.is_empty()) m.G.zeros();
      return m;
    }
  }
  if (c.method == stepMethod::doubling)
    return stepDoublingDD(A, Sigma, dt, dAi, dSigmai, dAj, dSigmaj, ddA, ddSigma);
  if (c.method == stepMethod::blocks)
    return stepBlocksDD(*c.blocks, A, Sigma, dt, dAi, dSigmai, dAj, dSigmaj, ddA, ddSigma);
  return stepSeriesDD(A, Sigma, dt, c.seriesTerms, dAi, dSigmai, dAj, dSigmaj, ddA, ddSigma,
                      stateOnly);
}
