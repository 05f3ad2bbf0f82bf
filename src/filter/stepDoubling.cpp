#include "stepDoubling.h"

#include <cmath>

#include "stepJet.h"

namespace {

// |A| h of the step the series start from: few terms, and few doublings lost to it.
const double kBaseStep = 0.01;

int doublings(double normA, double dt) {
  const double c = normA * std::abs(dt);
  if (!(c > kBaseStep)) return 0;
  return static_cast<int>(std::ceil(std::log2(c / kBaseStep)));
}

Jet symmetric(const Jet& X) { return (X + transpose(X)) * 0.5; }

// extraTerms: the derivatives take one factor of A h out of a term each (stepSeries.h).
JetMoments doubledOnJets(const Jet& A, const Jet& Sigma, double dt, int extraTerms) {
  const double normA = arma::norm(A.v, "inf");
  const int s = doublings(normA, dt);
  const double h = std::ldexp(dt, -s);
  const JetMoments base = seriesOnJets(A, Sigma, h, shortStepTerms(normA, h) + extraTerms);
  if (s == 0) return base;
  Jet Phi = base.G * h;
  Jet E = constantJet(arma::eye(arma::size(A.v)), A.order) - A * Phi;  // I - E = A Phi
  Jet Q = base.Qdt;
  Jet R = base.Cz * h;
  Jet S = base.Vavg * (h * h);
  for (int k = 0; k < s; ++k) {
    const Jet Et = transpose(E);
    const Jet PhiT = transpose(Phi);
    const Jet PhiQ = Phi * Q;
    const Jet nextR = R + (PhiQ + R) * Et;
    S = S * 2.0 + (PhiQ + R) * PhiT + Phi * transpose(R);
    R = nextR;
    Q = Q + E * Q * Et;
    Phi = Phi + E * Phi;
    E = E * E;
  }
  return JetMoments{Phi / dt, symmetric(Q), symmetric(S) / (dt * dt), R / dt};
}

bool isZero(const arma::mat& x) { return !arma::any(arma::vectorise(x) != 0.0); }

stepMoments valuePart(const JetMoments& m) { return stepMoments{m.G.v, m.Qdt.v, m.Vavg.v, m.Cz.v}; }

// With the drift fixed the moments are linear in Sigma and G does not move.
stepMoments sigmaOnly(const arma::mat& A, const arma::mat& dSigma, double dt) {
  if (isZero(dSigma)) {
    const arma::mat zero(arma::size(A), arma::fill::zeros);
    return stepMoments{zero, zero, zero, zero};
  }
  stepMoments out = stepDoubling(A, dSigma, dt);
  out.G.zeros();
  return out;
}

double contract(const stepMoments& bar, const stepMoments& d) {
  return arma::accu(bar.G % d.G) + arma::accu(bar.Qdt % d.Qdt) + arma::accu(bar.Vavg % d.Vavg) +
         arma::accu(bar.Cz % d.Cz);
}

}  // namespace

stepMoments stepDoubling(const arma::mat& A, const arma::mat& Sigma, double dt) {
  return valuePart(doubledOnJets(Jet{0, A, {}, {}, {}}, Jet{0, Sigma, {}, {}, {}}, dt, 0));
}

stepMoments stepDoublingD(const arma::mat& A, const arma::mat& Sigma, double dt,
                          const arma::mat& dA, const arma::mat& dSigma) {
  if (isZero(dA)) return sigmaOnly(A, dSigma, dt);
  const JetMoments m =
      doubledOnJets(Jet{1, A, dA, {}, {}}, Jet{1, Sigma, dSigma, {}, {}}, dt, 1);
  return stepMoments{m.G.i, m.Qdt.i, m.Vavg.i, m.Cz.i};
}

stepMoments stepDoublingDD(const arma::mat& A, const arma::mat& Sigma, double dt,
                           const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                           const arma::mat& dSigmaj, const arma::mat& ddA,
                           const arma::mat& ddSigma) {
  if (isZero(dAi) && isZero(dAj) && isZero(ddA)) return sigmaOnly(A, ddSigma, dt);
  const JetMoments m = doubledOnJets(Jet{2, A, dAi, dAj, ddA},
                                     Jet{2, Sigma, dSigmai, dSigmaj, ddSigma}, dt, 2);
  return stepMoments{m.G.ij, m.Qdt.ij, m.Vavg.ij, m.Cz.ij};
}

// The moments are linear in Sigma and smooth in A: one forward derivative per element of each
// (n is a handful, and the adjoint is needed once per step length).
void stepDoublingAdjoint(const arma::mat& A, const arma::mat& Sigma, double dt,
                         const stepMoments& bar, arma::mat& Abar, arma::mat& SigmaBar) {
  const arma::mat zero(arma::size(A), arma::fill::zeros);
  for (arma::uword j = 0; j < A.n_cols; ++j) {
    for (arma::uword i = 0; i < A.n_rows; ++i) {
      arma::mat unit = zero;
      unit(i, j) = 1.0;
      Abar(i, j) += contract(bar, stepDoublingD(A, Sigma, dt, unit, zero));
      stepMoments d = stepDoubling(A, unit, dt);
      d.G.zeros();
      SigmaBar(i, j) += contract(bar, d);
    }
  }
}
