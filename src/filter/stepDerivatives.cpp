// The derivative moments' part of a time step: the first-derivative step quantities of every
// record (firstStep), the pairs' second derivatives (propagatePair, or propagateMomentPair for a
// pair that moves no step quantity) and the updates of each set of moments, by the product rule
// term by term on the forward formulas of addTime.cpp. Every update reads entry values: the
// pairs go first, the first derivatives next, the value last (in addTime).
#include <stdexcept>
#include <vector>

#include "../common/MatrixOps.h"
#include "OUprocess.h"
#include "stepDerivatives.h"

using velmora::isExactlyZero;

namespace {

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
      (ddG * s.SigmaAinvT + p.dGa * p.dSb * AinvT + p.dGb * p.dSa * AinvT +
       p.dGa * Sigma * dAinvb.t() + p.dGb * Sigma * dAinva.t() + G * ddS * AinvT +
       G * p.dSa * dAinvb.t() + G * p.dSb * dAinva.t() + s.GSigma * ddAinv.t()) +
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
// Small states: the same products term by term on the stack (in the library's order of
// summation), which for n = 2 cost less than the temporaries of the matrix expressions.
struct smallSquare {
  arma::uword n;
  double x[kSmallState * kSmallState];
  double& operator()(arma::uword i, arma::uword j) { return x[i + j * n]; }
};

// out = X Y (transB: X Y'), n x n, each entry summed over k in order
template <class X, class Y>
void smallProduct(arma::uword n, const X& x, const Y& y, bool transB, smallSquare& out) {
  out.n = n;
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      double acc = 0.0;
      for (arma::uword k = 0; k < n; ++k) acc += x(i, k) * (transB ? y(j, k) : y(k, j));
      out(i, j) = acc;
    }
}

void advanceDeviationPairSmall(const Step& s, const RecordStep& a, const RecordStep& b,
                               const PairInputs& in, Moments& mo) {
  const arma::uword n = s.n;
  smallSquare ddD, sum, t1, t2, t3, EddD;
  ddD.n = sum.n = n;
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) {
      ddD(i, j) = mo.P.at(i, j) - in.ddV.at(i, j);
      sum(i, j) = b.DdEt.at(i, j) + b.dDEt.at(i, j);
    }
  const auto M = [](const arma::mat& X) {
    return [&X](arma::uword i, arma::uword k) { return X.at(i, k); };
  };
  const auto L = [](smallSquare& X) {
    return [&X](arma::uword i, arma::uword k) { return X(i, k); };
  };
  smallProduct(n, M(in.ddE), M(s.DEt), false, t1);
  smallProduct(n, M(a.dE), L(sum), false, t2);
  smallProduct(n, M(b.dE), M(a.dDEt), false, t3);
  smallSquare& S = t1;
  for (arma::uword k = 0; k < n * n; ++k) S.x[k] = (t1.x[k] + t2.x[k]) + t3.x[k];
  smallProduct(n, L(ddD), M(s.E), true, t2);  // ddD E'
  smallProduct(n, M(s.E), L(t2), false, EddD);
  advancePairMean(s, a, b, in.ddE, mo.m);
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i)
      mo.P.at(i, j) = ((in.ddV.at(i, j) + S(i, j)) + S(j, i)) + EddD(i, j);
  if (mo.C.n_rows > 0)
    mo.C = mo.C * s.E.t() + *a.dC * b.dE.t() + *b.dC * a.dE.t() + s.C * in.ddE.t();
}

void advanceDeviationPair(const Step& s, const RecordStep& a, const RecordStep& b,
                          const PairInputs& in, Moments& mo) {
  if (s.n <= kSmallState && mo.P.n_rows == s.n && mo.P.n_cols == s.n)
    return advanceDeviationPairSmall(s, a, b, in, mo);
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
  if (!withAverage && Moments::allZero(*a.dP) && Moments::allZero(*a.dC) && mo.meanOnly()) {
    // a and the pair move means only (dP_a = dC_a = 0, dE_a = 0): so does the step
    mo.m = dEb * dma + E * mo.m;
    return;
  }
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

}  // namespace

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


const std::vector<bool>& stepFreeRecords(const std::vector<OUparam>& dParams,
                                         std::vector<bool>& stepFree) {
  if (stepFree.size() != dParams.size()) {
    stepFree.resize(dParams.size());
    for (std::size_t k = 0; k < dParams.size(); ++k)
      stepFree[k] = isExactlyZero(dParams[k].drift) && isExactlyZero(dParams[k].diffusion);
  }
  return stepFree;
}

bool pairMovesNoStep(const std::vector<bool>& stepFree, std::size_t i, std::size_t j,
                     const OUparam& dd) {
  return (stepFree[i] || stepFree[j]) && isExactlyZero(dd.drift) && isExactlyZero(dd.diffusion);
}

void OUprocess::propagateDerivatives(double dt, bool withAverage) {
  const std::vector<OUparam>& dParams = *mDParams;
  const std::size_t P = dParams.size();
  const arma::mat& E = mSteps.current.E;
  const Moments& M = mState.value;
  const Step s(dt, mSteps.current.terms, mAlg.I, mAlg.Ainv, mAlg.Kinv, mAlg.Sigma, E,
               mSteps.current.F, M.m, M.P, M.C, mAlg.V, mAlg.lyapunov, withAverage, true,
               mWantHessian);
  std::vector<RecordStep>& rec = mScratch.records;
  rec.resize(P);
  for (std::size_t k = 0; k < P; ++k) {
    RecordStep& d = rec[k];
    d.seriesD = mSteps.current.seriesD.empty() ? nullptr : &mSteps.current.seriesD[k];
    d.dSigma = &dParams[k].diffusion;
    d.dA = &dParams[k].drift;
    d.dAinv = &mAlg.dAinv[k];
    d.dKinv = &mAlg.dKinv[k];
    d.dV = &mAlg.dV[k];
    d.dm = &mState.d[k].m;
    d.dP = &mState.d[k].P;
    d.dC = &mState.d[k].C;
    firstStep(s, mSteps.current.dE[k], withAverage, d);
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
        const PairInputs in{mSteps.current.seriesDD.empty() ? nullptr : &mSteps.current.seriesDD[c],
                            ddParams[c].drift, mSteps.current.ddE[c],
                            mAlg.ddV[c], mAlg.ddAinv[c], mAlg.ddKinv[c],
                            ddParams[c].diffusion};
        propagatePair(s, rec[i], rec[j], in, withAverage, mo);
      }
    }
  }
  for (std::size_t k = 0; k < P; ++k) propagateFirst(s, rec[k], withAverage, mState.d[k]);
}
