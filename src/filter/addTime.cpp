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

namespace {

using velmora::isExactlyZero;
using velmora::unvec;

// States up to this size keep a pair's new mean on the stack.
const arma::uword kSmallState = 8;

// Step quantities that do not depend on the parameter index: the cached terms of the step
// length and the products with the entry moments. V E' only for the derivatives of a
// closed-form step, whose Qdt = V - E V E' they differentiate; D = P - V and D E' for the pairs
// of such a step without an average, whose P advances as V + E D E'.
struct Step {
  double dt;
  arma::uword n;
  const arma::mat& I;
  const arma::mat& Ainv;
  const arma::mat& Kinv;
  const arma::mat& Sigma;
  const arma::mat& E;
  const arma::mat& F;
  const arma::mat& m;  // entry moments
  const arma::mat& P;
  const arma::mat& C;
  const arma::mat& V;
  const lyapunovEigen& basis;  // where usable, the averages' derivatives are solves in it
  const arma::mat &AinvT, &ImE, &G, &ImG, &Qdt, &GSigma, &SigmaAinvT, &Y, &Cz;
  const arma::vec &q, &Hv, &Cv;
  arma::mat PEt, PGt, VEt, D, DEt;

  Step(double dt_, const stepTerms& t, const arma::mat& I_, const arma::mat& Ainv_,
       const arma::mat& Kinv_, const arma::mat& Sigma_, const arma::mat& E_, const arma::mat& F_,
       const arma::mat& m_, const arma::mat& P_, const arma::mat& C_, const arma::mat& V_,
       const lyapunovEigen& basis_, bool withAverage, bool withDerivatives, bool withPairs)
      : dt(dt_), n(I_.n_rows), I(I_), Ainv(Ainv_), Kinv(Kinv_), Sigma(Sigma_), E(E_), F(F_),
        m(m_), P(P_), C(C_), V(V_), basis(basis_), AinvT(t.AinvT), ImE(t.ImE), G(t.G),
        ImG(t.ImG), Qdt(t.Qdt), GSigma(t.GSigma), SigmaAinvT(t.SigmaAinvT), Y(t.Y), Cz(t.Cz),
        q(t.q), Hv(t.Hv), Cv(t.Cv),
        PEt(P * E.t()) {
    if (withAverage) PGt = P * G.t();
    if (withDerivatives && !t.series()) VEt = V * E.t();
    if (withPairs && !t.series() && !withAverage) {
      D = P - V;
      DEt = D * E.t();
    }
  }
};

// Without the average only the state's terms are needed: dE, dQdt and d(P E'). On a short
// step dG, dQdt, dVavg and dCz come from the differentiated series instead.
void firstStep(const Step& s, const arma::mat& dEk, bool withAverage, RecordStep& d) {
  const arma::mat& dS = *d.dSigma;
  const arma::mat& dKinv = *d.dKinv;
  d.dE = dEk;
  const arma::mat& dE = d.dE;
  d.dPEt = *d.dP * s.E.t() + s.P * dE.t();
  if (d.seriesD != nullptr) {
    d.dQdt = d.seriesD->Qdt;
    if (!withAverage) return;
    d.dG = d.seriesD->G;
    d.dVavg = d.seriesD->Vavg;
    d.dCz = d.seriesD->Cz;
  } else {
    // d(V - E V E') = dV - T - T' - E dV E', T = dE V E'
    const arma::mat& dV = *d.dV;
    d.VdEt = s.V * dE.t();
    d.dVEt = dV * s.E.t();
    const arma::mat T = dE * s.VEt;
    d.dQdt = dV - T - T.t() - s.E * d.dVEt;
    if (!s.DEt.is_empty()) {
      d.DdEt = s.D * dE.t();
      d.dDEt = (*d.dP - dV) * s.E.t();
    }
    if (!withAverage) return;
    const arma::mat& dAinv = *d.dAinv;
    const arma::mat dAinvT = dAinv.t();
    d.dG = (dAinv * s.ImE - s.Ainv * dE) / s.dt;
    const arma::mat& dG = d.dG;
    d.dHv = arma::vectorise(dAinv * s.ImG * s.Sigma - s.Ainv * dG * s.Sigma +
                            s.Ainv * s.ImG * dS - dG * s.SigmaAinvT - s.G * dS * s.AinvT -
                            s.GSigma * dAinvT + (d.dQdt * s.AinvT + s.Qdt * dAinvT) / s.dt);
    d.dCv = arma::vectorise(dS * s.G.t() + s.Sigma * dG.t() - dG * s.Sigma * s.E.t() -
                            s.G * dS * s.E.t() - s.GSigma * dE.t());
    if (s.basis.usable()) {
      // A dY + dY A' = dH / dt - dA Y - Y dA' (so for Cz): one more solve in the basis
      const arma::mat& dA = *d.dA;
      d.dY = s.basis.solve(unvec(d.dHv, s.n) / s.dt - dA * s.Y - s.Y * dA.t());
      d.dCz = s.basis.solve(unvec(d.dCv, s.n) - dA * s.Cz - s.Cz * dA.t());
    } else {
      d.dY = unvec(dKinv * s.Hv + s.Kinv * d.dHv, s.n) / s.dt;
      d.dCz = unvec(dKinv * s.Cv + s.Kinv * d.dCv, s.n);
    }
    d.dVavg = d.dY + d.dY.t();
  }
  d.dXc = *d.dC * s.G.t() + s.C * d.dG.t();
  d.dPGt = *d.dP * s.G.t() + s.P * d.dG.t();
}

// [[W, X], [X', V]]
arma::mat blockCov(const arma::mat& W, const arma::mat& X, const arma::mat& V) {
  const arma::uword r = W.n_rows;
  const arma::uword n = V.n_rows;
  arma::mat out(r + n, r + n);
  if (r > 0) {
    out.submat(0, 0, r - 1, r - 1) = W;
    out.submat(0, r, r - 1, r + n - 1) = X;
    out.submat(r, 0, r + n - 1, r - 1) = X.t();
  }
  out.submat(r, r, r + n - 1, r + n - 1) = V;
  return out;
}

void appendRows(arma::mat& M, const arma::mat& rows) { M = arma::join_cols(M, rows); }

struct PairInputs {
  const stepMoments* seriesDD;  // on a short step, the second derivatives of the step moments
  const arma::mat& ddA;
  const arma::mat& ddE;
  const arma::mat& ddV;
  const arma::mat& ddAinv;
  const arma::mat& ddKinv;
  const arma::mat& ddSigma;
};

// The first-derivative step terms of a pair's two records that its second derivatives multiply.
struct PairSteps {
  const arma::mat &dSa, &dSb, &dGa, &dGb, &dEa, &dEb;
  PairSteps(const RecordStep& a, const RecordStep& b)
      : dSa(*a.dSigma), dSb(*b.dSigma), dGa(a.dG), dGb(b.dG), dEa(a.dE), dEb(b.dE) {}
};

// The second derivatives of G, Vavg and Cz for pair (a, b) from the closed forms.
void closedFormAverage(const Step& s, const RecordStep& a, const RecordStep& b,
                       const PairInputs& in, stepMoments& dd) {
  const PairSteps p(a, b);
  const arma::mat& ddE = in.ddE;
  const arma::mat& ddAinv = in.ddAinv;
  const arma::mat& ddS = in.ddSigma;
  const arma::mat& ddQdt = dd.Qdt;
  const arma::mat& Sigma = s.Sigma;
  const arma::mat& Ainv = s.Ainv;
  const arma::mat& AinvT = s.AinvT;
  const arma::mat& G = s.G;
  const arma::mat Et = s.E.t();
  const arma::mat& dAinva = *a.dAinv;
  const arma::mat& dAinvb = *b.dAinv;

  dd.G = (ddAinv * s.ImE - dAinva * p.dEb - dAinvb * p.dEa - Ainv * ddE) / s.dt;
  const arma::mat& ddG = dd.G;
  const arma::mat ddHmat =
      ddAinv * s.ImG * Sigma - dAinva * p.dGb * Sigma - dAinvb * p.dGa * Sigma +
      dAinva * s.ImG * p.dSb + dAinvb * s.ImG * p.dSa - Ainv * ddG * Sigma - Ainv * p.dGa * p.dSb -
      Ainv * p.dGb * p.dSa + Ainv * s.ImG * ddS -
      (ddG * s.SigmaAinvT + p.dGa * p.dSb * AinvT + p.dGb * p.dSa * AinvT + p.dGa * Sigma * dAinvb.t() +
       p.dGb * Sigma * dAinva.t() + G * ddS * AinvT + G * p.dSa * dAinvb.t() +
       G * p.dSb * dAinva.t() + s.GSigma * ddAinv.t()) +
      (ddQdt * AinvT + a.dQdt * dAinvb.t() + b.dQdt * dAinva.t() + s.Qdt * ddAinv.t()) / s.dt;

  const arma::mat ddCmat = ddS * G.t() + p.dSa * p.dGb.t() + p.dSb * p.dGa.t() + Sigma * ddG.t() -
                           (ddG * Sigma * Et + p.dGa * p.dSb * Et + p.dGb * p.dSa * Et +
                            p.dGa * Sigma * p.dEb.t() + p.dGb * Sigma * p.dEa.t() + G * ddS * Et +
                            G * p.dSa * p.dEb.t() + G * p.dSb * p.dEa.t() + s.GSigma * ddE.t());
  arma::mat ddY;
  if (s.basis.usable()) {
    // A ddX + ddX A' = ddB - (dA_a dX_b + dA_b dX_a + ddA X + dX_b dA_a' + dX_a dA_b' + X ddA')
    // for X = Y (B = H / dt) and X = Cz (B = Cmat), neither symmetric: the pair's solves
    const arma::mat &dAa = *a.dA, &dAb = *b.dA;
    const auto sourced = [&](const arma::mat& X, const arma::mat& dXa, const arma::mat& dXb) {
      return arma::mat(dAa * dXb + dAb * dXa + in.ddA * X + dXb * dAa.t() + dXa * dAb.t() +
                       X * in.ddA.t());
    };
    ddY = s.basis.solve(ddHmat / s.dt - sourced(s.Y, a.dY, b.dY));
    dd.Cz = s.basis.solve(ddCmat - sourced(s.Cz, a.dCz, b.dCz));
  } else {
    ddY = unvec(in.ddKinv * s.Hv + *a.dKinv * b.dHv + *b.dKinv * a.dHv +
                    s.Kinv * arma::vectorise(ddHmat),
                s.n) /
          s.dt;
    dd.Cz = unvec(in.ddKinv * s.Cv + *a.dKinv * b.dCv + *b.dKinv * a.dCv +
                      s.Kinv * arma::vectorise(ddCmat),
                  s.n);
  }
  dd.Vavg = ddY + ddY.t();
}

// ddm = ddE m + dE_a dm_b + dE_b dm_a + E ddm in one pass over the rows, in place: four
// matrix-vector products of the library per pair would cost more in dispatch than in arithmetic.
void advancePairMean(const Step& s, const RecordStep& a, const RecordStep& b, const arma::mat& ddE,
                     arma::mat& ddm) {
  const arma::uword n = s.n;
  const arma::mat &dma = *a.dm, &dmb = *b.dm, &E = s.E, &m = s.m;
  if (ddm.n_elem != n || m.n_elem != n || dma.n_elem != n || dmb.n_elem != n)
    throw std::logic_error("addTime(): mean derivatives of inconsistent size");
  double out[kSmallState];
  std::vector<double> wide(n > kSmallState ? n : 0);
  double* r = n > kSmallState ? wide.data() : out;
  for (arma::uword i = 0; i < n; ++i) {
    double x = 0.0;
    for (arma::uword k = 0; k < n; ++k)
      x += ddE.at(i, k) * m[k] + a.dE.at(i, k) * dmb[k] + b.dE.at(i, k) * dma[k] +
           E.at(i, k) * ddm[k];
    r[i] = x;
  }
  for (arma::uword i = 0; i < n; ++i) ddm[i] = r[i];
}

// A closed-form step without an average advances P as V + E D E' with D = P - V, so the pair's
// ddP is ddV + S + S' + E ddD E' with S = ddE D E' + dE_a D dE_b' + dE_a dD_b E' + dE_b dD_a E'
// (the split of Qdt's derivatives): five products in place of thirteen.
void advanceDeviationPair(const Step& s, const RecordStep& a, const RecordStep& b,
                          const PairInputs& in, Moments& mo) {
  const arma::mat ddD = mo.P - in.ddV;
  const arma::mat S = in.ddE * s.DEt + a.dE * (b.DdEt + b.dDEt) + b.dE * a.dDEt;
  advancePairMean(s, a, b, in.ddE, mo.m);
  mo.P = in.ddV + S + S.t() + s.E * (ddD * s.E.t());
  // only random levels are kept: dd of Cov(b, x) E'
  if (mo.C.n_rows > 0)
    mo.C = mo.C * s.E.t() + *a.dC * b.dE.t() + *b.dC * a.dE.t() + s.C * in.ddE.t();
}

// Second-derivative step quantities of pair (a, b) and the five updates of its moments.
void propagatePair(const Step& s, const RecordStep& a, const RecordStep& b, const PairInputs& in,
                   bool withAverage, Moments& mo) {
  if (in.seriesDD == nullptr && !withAverage) return advanceDeviationPair(s, a, b, in, mo);
  const PairSteps p(a, b);
  const arma::mat Et = s.E.t();

  // On a short step all four second derivatives come from the series at once.
  stepMoments dd;
  if (in.seriesDD != nullptr) {
    dd = *in.seriesDD;
  } else {
    // dd(V - E V E') = ddV - S - S' - E ddV E', where S holds the four of the nine product-rule
    // terms of E V E' whose transposes are the other five but E ddV E':
    // S = ddE V E' + dE_a V dE_b' + dE_a dV_b E' + dE_b dV_a E'
    const arma::mat S = in.ddE * s.VEt + p.dEa * (b.VdEt + b.dVEt) + p.dEb * a.dVEt;
    dd.Qdt = in.ddV - S - S.t() - s.E * (in.ddV * s.E.t());
  }
  const arma::mat& ddQdt = dd.Qdt;

  const arma::mat& dPa = *a.dP;
  const arma::mat& dPb = *b.dP;
  const arma::mat& dma = *a.dm;
  const arma::mat& dmb = *b.dm;
  // dd(P E'); T(X, P, Y) = dd(X P Y') is assembled from it.
  const arma::mat ddPEt = mo.P * Et + dPa * p.dEb.t() + dPb * p.dEa.t() + s.P * in.ddE.t();
  const arma::mat TEPE = in.ddE * s.PEt + p.dEa * b.dPEt + p.dEb * a.dPEt + s.E * ddPEt;
  // The state's own updates, after every read of its entry values.
  const auto advanceState = [&] {
    mo.m = in.ddE * s.m + p.dEa * dmb + p.dEb * dma + s.E * mo.m;
    mo.P = ddQdt + TEPE;
  };
  if (!withAverage) {
    if (mo.C.n_rows > 0)
      mo.C = mo.C * Et + *a.dC * p.dEb.t() + *b.dC * p.dEa.t() + s.C * in.ddE.t();
    return advanceState();
  }
  if (in.seriesDD == nullptr) closedFormAverage(s, a, b, in, dd);
  const arma::mat& ddG = dd.G;

  const arma::mat& dCa = *a.dC;
  const arma::mat& dCb = *b.dC;
  const arma::mat ddXc = mo.C * s.G.t() + dCa * p.dGb.t() + dCb * p.dGa.t() + s.C * ddG.t();

  const arma::mat ddPGt = mo.P * s.G.t() + dPa * p.dGb.t() + dPb * p.dGa.t() + s.P * ddG.t();
  const arma::mat TGPE = ddG * s.PEt + p.dGa * b.dPEt + p.dGb * a.dPEt + s.G * ddPEt;
  const arma::mat TGPG = ddG * s.PGt + p.dGa * b.dPGt + p.dGb * a.dPGt + s.G * ddPGt;

  appendRows(mo.z, ddG * s.m + p.dGa * dmb + p.dGb * dma + s.G * mo.m);
  mo.C = arma::join_cols(mo.C * Et + dCa * p.dEb.t() + dCb * p.dEa.t() + s.C * in.ddE.t(),
                         dd.Cz + TGPE);
  mo.W = blockCov(mo.W, ddXc, dd.Vavg + TGPG);
  advanceState();
}

// A pair (a, b) whose record a moves neither the drift nor the diffusion and whose second
// derivatives of both vanish (an offset, a mean, a variance term): every second-derivative step
// quantity is zero (each term holds a derivative of a or a second derivative), and so are dE_a,
// dG_a and the other step derivatives of a. What remains of the pair's updates:
void propagateMomentPair(const Step& s, const RecordStep& a, const RecordStep& b, bool withAverage,
                         Moments& mo) {
  const arma::mat& G = s.G;
  const arma::mat& E = s.E;
  const arma::mat& dEb = b.dE;
  const arma::mat& dma = *a.dm;
  const arma::mat ddPEt = mo.P * E.t() + *a.dP * dEb.t();
  const arma::mat TEPE = dEb * a.dPEt + E * ddPEt;
  const auto advanceState = [&] {
    mo.m = dEb * dma + E * mo.m;
    mo.P = TEPE;
  };
  if (!withAverage) {
    if (mo.C.n_rows > 0) mo.C = mo.C * E.t() + *a.dC * dEb.t();
    return advanceState();
  }
  const arma::mat& dGb = b.dG;
  const arma::mat ddXc = mo.C * G.t() + *a.dC * dGb.t();
  const arma::mat ddPGt = mo.P * G.t() + *a.dP * dGb.t();
  appendRows(mo.z, dGb * dma + G * mo.m);
  mo.C = arma::join_cols(mo.C * E.t() + *a.dC * dEb.t(), dGb * a.dPEt + G * ddPEt);
  mo.W = blockCov(mo.W, ddXc, dGb * a.dPGt + G * ddPGt);
  advanceState();
}

void propagateFirst(const Step& s, const RecordStep& d, bool withAverage, Moments& dM) {
  if (withAverage) {
    appendRows(dM.z, d.dG * s.m + s.G * dM.m);
    dM.C = arma::join_cols(dM.C * s.E.t() + s.C * d.dE.t(), d.dCz + d.dG * s.PEt + s.G * d.dPEt);
    dM.W = blockCov(dM.W, d.dXc, d.dVavg + d.dG * s.PGt + s.G * d.dPGt);
  } else if (dM.C.n_rows > 0) {
    // only random levels are kept: Cov(b, x') = Cov(b, x) E'
    dM.C = dM.C * s.E.t() + s.C * d.dE.t();
  }
  dM.m = d.dE * s.m + s.E * dM.m;
  dM.P = d.dQdt + d.dE * s.PEt + s.E * d.dPEt;
}

// Records that move neither the drift nor the diffusion (offsets, means, variance terms), marked
// once per filter: their step derivatives vanish.
const std::vector<bool>& stepFreeRecords(const std::vector<OUparam>& dParams,
                                         std::vector<bool>& stepFree) {
  if (stepFree.size() != dParams.size()) {
    stepFree.resize(dParams.size());
    for (std::size_t k = 0; k < dParams.size(); ++k)
      stepFree[k] = isExactlyZero(dParams[k].drift) && isExactlyZero(dParams[k].diffusion);
  }
  return stepFree;
}

// A pair with a step-free record and no second derivative of its own moves no step quantity:
// its updates are those of propagateMomentPair, which needs no second-order step terms.
bool pairMovesNoStep(const std::vector<bool>& stepFree, std::size_t i, std::size_t j,
                     const OUparam& dd) {
  return (stepFree[i] || stepFree[j]) && isExactlyZero(dd.drift) && isExactlyZero(dd.diffusion);
}

// Step lengths remembered as seen once, and repeated lengths kept with their quantities.
const std::size_t kSeenLengths = 8;
const std::size_t kCachedLengths = 8;

}  // namespace

// On a short step the derivatives of its moments along every record and pair, from the series
// (of Qdt alone when stateOnly: the step keeps no average); nothing otherwise.
void OUprocess::shortStepDerivatives(double dt, const stepChoice& choice, bool stateOnly) {
  const std::vector<OUparam>& dParams = *mDParams;
  if (dParams.empty() && mStepSeriesD.empty() && mStepSeriesDD.empty()) return;
  const bool series = choice.method != stepMethod::closedForm;
  // the doubling gives every part anyway
  mStepSeriesStateOnly = stateOnly && choice.method == stepMethod::powerSeries;
  mStepSeriesD.resize(series ? dParams.size() : 0);
  for (std::size_t k = 0; k < mStepSeriesD.size(); ++k)
    mStepSeriesD[k] = stepMomentsDBy(choice, mDrift, mDiffusion, dt, dParams[k].drift,
                                     dParams[k].diffusion, mStepSeriesStateOnly);
  mStepSeriesDD.resize(series && mWantHessian ? mDDParams->size() : 0);
  if (mStepSeriesDD.empty()) return;
  const std::vector<bool>& stepFree = stepFreeRecords(dParams, mScratch.stepFree);
  std::size_t c = 0;
  for (std::size_t i = 0; i < mStepSeriesD.size(); ++i) {
    for (std::size_t j = i; j < dParams.size(); ++j, ++c) {
      if (pairMovesNoStep(stepFree, i, j, (*mDDParams)[c])) continue;
      mStepSeriesDD[c] = stepMomentsDDBy(choice, mDrift, mDiffusion, dt, dParams[i].drift,
                                         dParams[i].diffusion, dParams[j].drift,
                                         dParams[j].diffusion, (*mDDParams)[c].drift,
                                         (*mDDParams)[c].diffusion, mStepSeriesStateOnly);
    }
  }
}

// The quantities of the step length dt in mTransition, mIminusEE, mStepTerms, mStepDE and
// mStepDDE: unchanged for the last length, copied for a cached one, computed otherwise; the
// terms of the average are completed when a step first needs them.
void OUprocess::prepareStep(double dt, bool withAverage) {
  // Derivatives and logs read the average terms of every series step; an objective pass only
  // those of a step that keeps its average.
  const bool bare = mDParams->empty() && mLogs.empty();
  const auto needsAverage = [&](bool series) { return withAverage || (series && !bare); };
  const auto missesAverage = [&] {
    return !mStepTerms.hasAverage && needsAverage(mStepTerms.series());
  };
  const auto complete = [&] {
    if (missesAverage())
      averageStepTerms(mStepTerms, dt, mDriftInv, *this, mDiffusion, mTransition);
    if (withAverage && mStepSeriesStateOnly)
      shortStepDerivatives(dt, chooseStep(mDriftExp.mNorm, mSlowRate, dt), false);
  };
  if (dt == mLastDt) return complete();  // a NaN never matches
  for (stepCacheEntry& e : mStepCache) {
    if (e.dt == dt) {
      mTransition = e.E;
      mIminusEE = e.F;
      mStepTerms = e.terms;
      mStepDE = e.dE;
      mStepDDE = e.ddE;
      mStepSeriesD = e.seriesD;
      mStepSeriesDD = e.seriesDD;
      mStepSeriesStateOnly = e.seriesStateOnly;
      mLastDt = dt;
      if (!missesAverage() && !(withAverage && mStepSeriesStateOnly)) return;
      complete();
      e.terms = mStepTerms;
      e.seriesD = mStepSeriesD;
      e.seriesDD = mStepSeriesDD;
      e.seriesStateOnly = mStepSeriesStateOnly;
      return;
    }
  }
  mDriftExp(-dt, mTransition);
  if (!mDParams->empty()) {  // only the derivatives multiply by F
    mIminusEE = arma::kron(mTransition, mTransition);  // F = I - kron(E, E), in place
    mIminusEE *= -1.0;
    mIminusEE.diag() += 1.0;
  }
  const stepChoice choice = chooseStep(mDriftExp.mNorm, mSlowRate, dt, &mBlocks);
  computeStepTerms(mStepTerms, dt, mDrift, choice, mDriftInv, *this, mDiffusion, mTransition,
                   mStationaryCov, needsAverage(choice.method != stepMethod::closedForm));
  mStepDE.resize(mDParams->size());
  for (std::size_t k = 0; k < mStepDE.size(); ++k)
    mStepDE[k] = mDriftExpD(-dt, static_cast<unsigned>(k));
  mStepDDE.resize(mWantHessian ? mDDParams->size() : 0);
  for (std::size_t c = 0; c < mStepDDE.size(); ++c)
    mStepDDE[c] = mDriftExpDD(-dt, static_cast<unsigned>(c));
  shortStepDerivatives(dt, choice, !withAverage);
  mLastDt = dt;

  const auto seen = std::find(mSeenDt.begin(), mSeenDt.end(), dt);
  if (seen == mSeenDt.end()) {
    if (mSeenDt.size() == kSeenLengths) mSeenDt.erase(mSeenDt.begin());
    mSeenDt.push_back(dt);
  } else if (mStepCache.size() < kCachedLengths) {
    mSeenDt.erase(seen);
    mStepCache.push_back(
        stepCacheEntry{dt, mTransition, mIminusEE, mStepTerms, mStepDE, mStepDDE, mStepSeriesD,
                       mStepSeriesDD, mStepSeriesStateOnly});
  }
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
  const arma::mat& E = mTransition;

  const stepEvent event{dt, mStepTerms, E, mState.value, withAverage,
                        mHeldNonzero ? &mHeld : nullptr};
  for (filterLog* log : mLogs) log->step(event);

  const std::vector<OUparam>& dParams = *mDParams;
  const std::size_t P = dParams.size();
  if (P > 0) {
    const Step s(dt, mStepTerms, mIdentity, mDriftInv, mKronSumInv, mDiffusion, E, mIminusEE,
                 mState.value.m, mState.value.P, mState.value.C, mStationaryCov, mLyapunov,
                 withAverage, true, mWantHessian);
    std::vector<RecordStep>& rec = mScratch.records;
    rec.resize(P);
    for (std::size_t k = 0; k < P; ++k) {
      RecordStep& d = rec[k];
      d.seriesD = mStepSeriesD.empty() ? nullptr : &mStepSeriesD[k];
      d.dSigma = &dParams[k].diffusion;
      d.dA = &dParams[k].drift;
      d.dAinv = &mDDriftInv[k];
      d.dKinv = &mDKronSumInv[k];
      d.dV = &mDStationaryCov[k];
      d.dm = &mState.d[k].m;
      d.dP = &mState.d[k].P;
      d.dC = &mState.d[k].C;
      firstStep(s, mStepDE[k], withAverage, d);
    }
    if (mWantHessian) {
      const std::vector<OUparam>& ddParams = *mDDParams;
      const std::vector<bool>& stepFree = stepFreeRecords(dParams, mScratch.stepFree);
      std::size_t c = 0;
      for (std::size_t i = 0; i < P; ++i) {
        for (std::size_t j = i; j < P; ++j, ++c) {
          Moments& mo = mState.dd[c];
          if (pairMovesNoStep(stepFree, i, j, ddParams[c])) {
            const bool iFree = stepFree[i];
            propagateMomentPair(s, rec[iFree ? i : j], rec[iFree ? j : i], withAverage, mo);
            continue;
          }
          const PairInputs in{mStepSeriesDD.empty() ? nullptr : &mStepSeriesDD[c],
                              ddParams[c].drift, mStepDDE[c],
                              mDDStationaryCov[c], mDDDriftInv[c], mDDKronSumInv[c],
                              ddParams[c].diffusion};
          propagatePair(s, rec[i], rec[j], in, withAverage, mo);
        }
      }
    }
    for (std::size_t k = 0; k < P; ++k) propagateFirst(s, rec[k], withAverage, mState.d[k]);
  }

  const arma::mat& G = mStepTerms.G;
  if (withAverage) {
    // Var(u) and Cov(u, w) of the new average given the state at the step's start
    const arma::mat& Vavg = mStepTerms.Vavg;
    const arma::mat& Cz = mStepTerms.Cz;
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
    (e * (M::of(mState.value.P) * transpose(e)) + M::of(mStepTerms.Qdt)).into(mState.value.P);
  });
  if (!fixed) {
    arma::mat stateMean = E * mState.value.m;
    arma::mat stateCov = E * arma::mat(mState.value.P * E.t()) + mStepTerms.Qdt;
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

// Step lengths whose input terms are kept.
const std::size_t kCachedInputLengths = 16;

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
  computeInputStepTerms(mDrift, *mDParams, *mDDParams, mWantHessian, dt, mInputCache.back());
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
