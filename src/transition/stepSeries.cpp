#include "stepSeries.h"

#include <cmath>

#include "../common/MatrixOps.h"
#include "stepAdjoint.h"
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
template <class M>
momentsOf<M> seriesOn(const M& A, const M& Sigma, double dt, int terms, bool stateOnly) {
  momentsOf<M> out;
  if (!stateOnly) {
    const M X = A * -dt;
    M term = identityLike(A);
    out.G = term;
    for (int k = 1; k <= terms; ++k) {
      term = term * X / (k + 1.0);
      out.G += term;
    }
  }

  // Q_k dt^(k+1) and C_k dt^(k+1), with (k+1)! kept apart
  const M Adt = A * dt;
  const M AdtT = transpose(Adt);
  M Qk = Sigma * dt;
  M Ck = Qk;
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

template momentsOf<arma::mat> seriesOn(const arma::mat&, const arma::mat&, double, int, bool);
template momentsOf<Jet> seriesOn(const Jet&, const Jet&, double, int, bool);
template momentsOf<fixedMatrix<1>> seriesOn(const fixedMatrix<1>&, const fixedMatrix<1>&, double,
                                            int, bool);
template momentsOf<fixedMatrix<2>> seriesOn(const fixedMatrix<2>&, const fixedMatrix<2>&, double,
                                            int, bool);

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

// Each derivative along A takes one factor of A dt out of a term, so the truncation that suits
// the values ends one term early for first derivatives and two for second ones (ddG starts with
// the second term when ddA = 0): they take one and two terms more.
stepMoments stepSeriesD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                        const arma::mat& dA, const arma::mat& dSigma, bool stateOnly) {
  if (isExactlyZero(dA)) return sigmaOnly(A, dSigma, dt, terms);
  const JetMoments m = seriesOn(Jet{1, A, dA, {}, {}}, Jet{1, Sigma, dSigma, {}, {}}, dt,
                                    terms + 1, stateOnly);
  return stepMoments{m.G.i, m.Qdt.i, m.Vavg.i, m.Cz.i};
}

stepMoments stepSeriesDD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                         const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                         const arma::mat& dSigmaj, const arma::mat& ddA,
                         const arma::mat& ddSigma, bool stateOnly) {
  if (isExactlyZero(dAi) && isExactlyZero(dAj) && isExactlyZero(ddA))
    return sigmaOnly(A, ddSigma, dt, terms);
  const JetMoments m = seriesOn(Jet{2, A, dAi, dAj, ddA},
                                    Jet{2, Sigma, dSigmai, dSigmaj, ddSigma}, dt, terms + 2,
                                    stateOnly);
  return stepMoments{m.G.ij, m.Qdt.ij, m.Vavg.ij, m.Cz.ij};
}

// Short steps: G and the step moments are the power series
//   G = sum_k X^k / (k+1)!, X = -A dt;  Q_0 = C_0 = Sigma, Q_k = -(A Q_(k-1) + Q_(k-1) A'),
//   C_k = Q_k - C_(k-1) A';  Qdt = sym sum s_k Q_k, Cz = sum s_k C_k / (k+2),
//   Vavg = sym sum s_k (C_k + C_k') / ((k+2)(k+3)),  s_k = dt^(k+1) / (k+1)!,
// read backwards through their recurrences.
void seriesBackward(double dt, int terms, const momentBars& in, const arma::mat& A,
                    const arma::mat& Sigma, baseAdjoints& base, stepAdjointWork& work) {
  const int K = terms;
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
