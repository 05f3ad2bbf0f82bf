#include "stepDoubling.h"

#include <cmath>

#include "../common/MatrixOps.h"
#include "stepAdjoint.h"
#include "stepJet.h"

using velmora::isExactlyZero;

namespace {

// |A| h of the step the series start from: few terms, and few doublings lost to it.
const double kBaseStep = 0.01;

int doublings(double normA, double dt) {
  const double c = normA * std::abs(dt);
  if (!(c > kBaseStep)) return 0;
  return static_cast<int>(std::ceil(std::log2(c / kBaseStep)));
}

// The levels the reverse pass reads; plain matrices record them, jets never do.
void record(doublingLevels* lv, const arma::mat& E, const arma::mat& Phi, const arma::mat& Q,
            const arma::mat& R) {
  if (lv == nullptr) return;
  lv->E.push_back(E);
  lv->Phi.push_back(Phi);
  lv->Q.push_back(Q);
  lv->R.push_back(R);
}
template <class M>
void record(doublingLevels*, const M&, const M&, const M&, const M&) {}

// One routine for every carrier. extraTerms: the derivatives take one factor of A h out of a
// term each (stepSeries.h); levels: where the plain values record the doublings.
template <class M>
momentsOf<M> doubledOn(const M& A, const M& Sigma, double dt, int extraTerms,
                       doublingLevels* levels = nullptr) {
  const double normA = infNorm(A);
  const int s = doublings(normA, dt);
  const double h = std::ldexp(dt, -s);
  const int terms = shortStepTerms(normA, h);
  if (levels != nullptr) {
    levels->h = h;
    levels->terms = terms;
  }
  momentsOf<M> m = seriesOn(A, Sigma, h, terms + extraTerms);
  if (s == 0) return m;
  M Phi = m.G * h;
  M E = identityLike(A) - A * Phi;  // I - E = A Phi
  M Q = m.Qdt;
  M R = m.Cz * h;
  M S = m.Vavg * (h * h);
  for (int k = 0; k < s; ++k) {
    record(levels, E, Phi, Q, R);
    const M Et = transpose(E);
    const M X = Phi * Q + R;
    S = S * 2.0 + X * transpose(Phi) + Phi * transpose(R);
    R += X * Et;
    Q += E * Q * Et;
    Phi += E * Phi;
    E = E * E;
  }
  m.G = Phi / dt;
  m.Qdt = (Q + transpose(Q)) * 0.5;
  m.Vavg = (S + transpose(S)) * 0.5 / (dt * dt);
  m.Cz = R / dt;
  return m;
}

// With the drift fixed the moments are linear in Sigma and G does not move.
stepMoments sigmaOnly(const arma::mat& A, const arma::mat& dSigma, double dt) {
  if (isExactlyZero(dSigma)) {
    const arma::mat zero(arma::size(A), arma::fill::zeros);
    return stepMoments{zero, zero, zero, zero};
  }
  stepMoments out = stepDoubling(A, dSigma, dt);
  out.G.zeros();
  return out;
}

}  // namespace

template <class M>
momentsOf<M> doublingOn(const M& A, const M& Sigma, double dt) {
  return doubledOn(A, Sigma, dt, 0);
}
template momentsOf<arma::mat> doublingOn(const arma::mat&, const arma::mat&, double);
template momentsOf<fixedMatrix<1>> doublingOn(const fixedMatrix<1>&, const fixedMatrix<1>&, double);
template momentsOf<fixedMatrix<2>> doublingOn(const fixedMatrix<2>&, const fixedMatrix<2>&, double);

stepMoments stepDoublingD(const arma::mat& A, const arma::mat& Sigma, double dt,
                          const arma::mat& dA, const arma::mat& dSigma) {
  if (isExactlyZero(dA)) return sigmaOnly(A, dSigma, dt);
  const JetMoments m =
      doubledOn(Jet{1, A, dA, {}, {}}, Jet{1, Sigma, dSigma, {}, {}}, dt, 1);
  return stepMoments{m.G.i, m.Qdt.i, m.Vavg.i, m.Cz.i};
}

stepMoments stepDoublingDD(const arma::mat& A, const arma::mat& Sigma, double dt,
                           const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                           const arma::mat& dSigmaj, const arma::mat& ddA,
                           const arma::mat& ddSigma) {
  if (isExactlyZero(dAi) && isExactlyZero(dAj) && isExactlyZero(ddA)) return sigmaOnly(A, ddSigma, dt);
  const JetMoments m = doubledOn(Jet{2, A, dAi, dAj, ddA},
                                     Jet{2, Sigma, dSigmai, dSigmaj, ddSigma}, dt, 2);
  return stepMoments{m.G.ij, m.Qdt.ij, m.Vavg.ij, m.Cz.ij};
}

doublingLevels stepDoublingLevels(const arma::mat& A, const arma::mat& Sigma, double dt) {
  doublingLevels lv;
  doubledOn(A, Sigma, dt, 0, &lv);
  return lv;
}

// For Y = X1 X2 with adjoint Yb: X1b += Yb X2', X2b += X1' Yb. Per doubling, with M = Phi Q + R:
//   R+ = R + M E',  S+ = 2 S + M Phi' + Phi R',  Q+ = Q + E Q E',  Phi+ = Phi + E Phi,  E+ = E E.
stepMoments stepDoublingBackward(const doublingLevels& lv, const arma::mat& A, double dt,
                                 const stepMoments& bar, arma::mat& Abar) {
  arma::mat Eb(arma::size(A), arma::fill::zeros);
  arma::mat Phib = bar.G / dt;
  arma::mat Qb = 0.5 * (bar.Qdt + bar.Qdt.t());
  arma::mat Sb = 0.5 * (bar.Vavg + bar.Vavg.t()) / (dt * dt);
  arma::mat Rb = bar.Cz / dt;
  for (std::size_t k = lv.E.size(); k-- > 0;) {
    const arma::mat& E = lv.E[k];
    const arma::mat& Phi = lv.Phi[k];
    const arma::mat& Q = lv.Q[k];
    const arma::mat& R = lv.R[k];
    const arma::mat M = Phi * Q + R;
    // S+ = 2 S + M Phi' + Phi R'
    arma::mat Mb = Sb * Phi;
    arma::mat PhibK = Sb.t() * M + Sb * R;
    arma::mat RbK = Sb.t() * Phi;
    const arma::mat SbK = 2.0 * Sb;
    // R+ = R + M E'
    RbK += Rb;
    Mb += Rb * E;
    arma::mat EbK = Rb.t() * M;
    // M = Phi Q + R
    PhibK += Mb * Q.t();
    arma::mat QbK = Phi.t() * Mb;
    RbK += Mb;
    // Q+ = Q + E Q E'
    QbK += Qb + E.t() * Qb * E;
    EbK += Qb * E * Q.t() + Qb.t() * E * Q;
    // Phi+ = Phi + E Phi
    PhibK += Phib + E.t() * Phib;
    EbK += Phib * Phi.t();
    // E+ = E E
    EbK += Eb * E.t() + E.t() * Eb;
    Eb = std::move(EbK);
    Phib = std::move(PhibK);
    Qb = std::move(QbK);
    Rb = std::move(RbK);
    Sb = SbK;
  }
  // E0 = I - A Phi0, Phi0 = h G_h, R0 = h Cz_h, S0 = h^2 Vavg_h
  const double h = lv.h;
  if (!lv.E.empty()) {
    Abar -= Eb * lv.Phi[0].t();
    Phib -= A.t() * Eb;
  }
  return stepMoments{Phib * h, Qb, Sb * (h * h), Rb * h};
}

void doublingBackward(double dt, const momentBars& in, const arma::mat& A, const arma::mat& Sigma,
                      baseAdjoints& base, stepAdjointWork& work) {
  const doublingLevels lv = stepDoublingLevels(A, Sigma, dt);
  const stepMoments b =
      stepDoublingBackward(lv, A, dt, stepMoments{in.G, in.Qdt, in.Vavg, in.Cz}, base.A);
  seriesBackward(lv.h, lv.terms, momentBars{b.G, in.E, b.Qdt, b.Vavg, b.Cz}, A, Sigma, base, work);
}
