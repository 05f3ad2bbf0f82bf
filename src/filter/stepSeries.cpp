#include "stepSeries.h"

#include <cmath>

#include "../common/MatrixOps.h"
#include "stepJet.h"

namespace {

using velmora::isExactlyZero;

// Below this value of |A| dt the closed forms lose digits (I - E and F are differences of nearly
// equal numbers, and Hv then cancels terms of order Sigma / A down to order dt); above it they
// keep about 13.
const double kSeriesBelow = 0.02;

}  // namespace

// Every power of A comes with the same power of dt, so the terms are formed in A dt and Sigma dt:
// a huge drift over a tiny step (|A| dt small all the same) overflows nowhere.
JetMoments seriesOnJets(const Jet& A, const Jet& Sigma, double dt, int terms, bool stateOnly) {
  JetMoments out;
  if (!stateOnly) {
    const Jet X = A * -dt;
    Jet term = constantJet(arma::eye(arma::size(A.v)), A.order);
    out.G = term;
    for (int k = 1; k <= terms; ++k) {
      term = term * X / (k + 1.0);
      out.G += term;
    }
  }

  // Q_k dt^(k+1) and C_k dt^(k+1), with (k+1)! kept apart
  const Jet Adt = A * dt;
  const Jet AdtT = transpose(Adt);
  Jet Qk = Sigma * dt;
  Jet Ck = Qk;
  double factorial = 1.0;  // (k+1)!
  out.Qdt = Qk;
  if (!stateOnly) {
    out.Cz = Ck / 2.0;
    out.Vavg = (Ck + transpose(Ck)) / 6.0;
  }
  for (int k = 1; k <= terms; ++k) {
    Qk = -(Adt * Qk + Qk * AdtT);
    factorial *= k + 1.0;
    out.Qdt += Qk / factorial;
    if (stateOnly) continue;
    Ck = Qk - Ck * AdtT;
    out.Cz += Ck / (factorial * (k + 2.0));
    out.Vavg += (Ck + transpose(Ck)) / (factorial * (k + 2.0) * (k + 3.0));
  }
  out.Qdt = (out.Qdt + transpose(out.Qdt)) * 0.5;
  if (!stateOnly) out.Vavg = (out.Vavg + transpose(out.Vavg)) * 0.5;
  return out;
}

namespace {

// With the drift fixed the moments are linear in Sigma: a derivative that moves Sigma alone is
// the series of that movement, and G does not move. Zero directions cost nothing.
stepMoments sigmaOnly(const arma::mat& A, const arma::mat& dSigma, double dt, int terms) {
  if (isExactlyZero(dSigma)) {
    const arma::mat zero(arma::size(A), arma::fill::zeros);
    return stepMoments{zero, zero, zero, zero};
  }
  stepMoments out = stepSeries(A, dSigma, dt, terms);
  out.G.zeros();
  return out;
}

}  // namespace

int shortStepTerms(double normA, double dt) {
  const double c = normA * std::abs(dt);
  if (!(c < kSeriesBelow)) return 0;
  // The k-th term after the first is bounded by (2c)^k / (k+1)! relative to the first: the
  // operator L(X) = A X + X A' has norm at most 2 |A|.
  double bound = 1.0;
  int k = 0;
  while (bound > 1e-17 && k < 30) {
    ++k;
    bound *= 2.0 * c / (k + 1.0);
  }
  return k;
}

// The values alone: the series on jets, term for term, without carrying jets (a hot path of
// the doubled steps).
stepMoments stepSeries(const arma::mat& A, const arma::mat& Sigma, double dt, int terms) {
  const arma::mat X = A * -dt;
  arma::mat term = arma::eye(arma::size(A));
  stepMoments out{term, arma::mat(), arma::mat(), arma::mat()};
  for (int k = 1; k <= terms; ++k) {
    term = term * X / (k + 1.0);
    out.G += term;
  }
  const arma::mat Adt = A * dt;
  const arma::mat AdtT = Adt.t();
  arma::mat Qk = Sigma * dt;
  arma::mat Ck = Qk;
  double factorial = 1.0;
  out.Qdt = Qk;
  out.Cz = Ck / 2.0;
  out.Vavg = (Ck + Ck.t()) / 6.0;
  for (int k = 1; k <= terms; ++k) {
    Qk = (Adt * Qk + Qk * AdtT) * -1.0;
    Ck = Qk - Ck * AdtT;
    factorial *= k + 1.0;
    out.Qdt += Qk / factorial;
    out.Cz += Ck / (factorial * (k + 2.0));
    out.Vavg += (Ck + Ck.t()) / (factorial * (k + 2.0) * (k + 3.0));
  }
  out.Qdt = arma::mat((out.Qdt + out.Qdt.t()) * 0.5);
  out.Vavg = arma::mat((out.Vavg + out.Vavg.t()) * 0.5);
  return out;
}

// Each derivative along A takes one factor of A dt out of a term, so the truncation that suits
// the values ends one term early for first derivatives and two for second ones (ddG starts with
// the second term when ddA = 0): they take one and two terms more.
stepMoments stepSeriesD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                        const arma::mat& dA, const arma::mat& dSigma, bool stateOnly) {
  if (isExactlyZero(dA)) return sigmaOnly(A, dSigma, dt, terms);
  const JetMoments m = seriesOnJets(Jet{1, A, dA, {}, {}}, Jet{1, Sigma, dSigma, {}, {}}, dt,
                                    terms + 1, stateOnly);
  return stepMoments{m.G.i, m.Qdt.i, m.Vavg.i, m.Cz.i};
}

stepMoments stepSeriesDD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                         const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                         const arma::mat& dSigmaj, const arma::mat& ddA,
                         const arma::mat& ddSigma, bool stateOnly) {
  if (isExactlyZero(dAi) && isExactlyZero(dAj) && isExactlyZero(ddA))
    return sigmaOnly(A, ddSigma, dt, terms);
  const JetMoments m = seriesOnJets(Jet{2, A, dAi, dAj, ddA},
                                    Jet{2, Sigma, dSigmai, dSigmaj, ddSigma}, dt, terms + 2,
                                    stateOnly);
  return stepMoments{m.G.ij, m.Qdt.ij, m.Vavg.ij, m.Cz.ij};
}
