// Kalman measurement step for y = h (z, x) + noise, with exact first and second parameter
// derivatives of the log-likelihood and of every conditioned moment. The selector h picks one
// state component (an instant) or weighs the kept interval averages (an average over an
// interval); the update itself is the same:
//   u = Cov((z, x), y),  S = h u + R,  v = a - h (z, x),  K = u / S,
//   (z, m) += K v,  [[W, C], [C', P]] -= K u'.
// Its derivatives follow by the product rule on K v and K u', with d(1/S) = -dS / S^2.
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "OUprocess.h"
#include "adjointState.h"
#include "observationTerms.h"
#include "observationUpdate.h"

namespace {

// One term K_t v_t of the mean change and K_t u_t' of the covariance change.
struct gainTerm {
  const crossTerms& gain;   // supplies K_t
  const crossTerms& cross;  // supplies u_t
  double v;
};

const char* const kIncompatible = "subtraction: incompatible matrix dimensions";

// X -= a b' and x += a v in place, element by element with the arithmetic of the matrix
// expressions: the Hessian pass runs them four times per pair and observation, where the
// library's dispatch would dominate.
void subtractOuter(arma::mat& X, const arma::vec& a, const arma::vec& b) {
  const arma::uword r = X.n_rows, c = X.n_cols;
  if (a.n_elem != r || b.n_elem != c) throw std::logic_error(kIncompatible);
  double* x = X.memptr();
  const double* pa = a.memptr();
  const double* pb = b.memptr();
  for (arma::uword j = 0; j < c; ++j)
    for (arma::uword i = 0; i < r; ++i) x[i + j * r] -= pa[i] * pb[j];
}

void addScaled(arma::mat& x, const arma::vec& a, double v) {
  if (a.n_elem != x.n_elem) throw std::logic_error(kIncompatible);
  for (arma::uword i = 0; i < x.n_elem; ++i) x[i] += a[i] * v;
}

// M += sum_t K_t v_t and M -= sum_t K_t u_t', block by block; z terms only with kept intervals.
void applyTerms(Moments& M, std::initializer_list<gainTerm> terms, bool hasAvg) {
  for (const gainTerm& t : terms) {
    addScaled(M.m, t.gain.Kx, t.v);
    subtractOuter(M.P, t.gain.Kx, t.cross.ux);
    if (!hasAvg) continue;
    addScaled(M.z, t.gain.Kz, t.v);
    subtractOuter(M.W, t.gain.Kz, t.cross.uz);
    subtractOuter(M.C, t.gain.Kz, t.cross.ux);
  }
}
}  // namespace

void OUprocess::addObservation(const seriesPoint& point, const observationSelector& sel,
                               const std::vector<observationSelector>* dSel,
                               const arma::mat* basis) {
  if (point.type == pointKind::prediction) return announcePrediction(point, sel);
  const std::vector<OUparam>& dParams = *mDParams;
  const std::size_t P = dParams.size();
  observationTerms& terms = *mObservationTerms;
  terms.assign(*mParam, dParams, mWantHessian ? mDDParams : nullptr, point);
  const double a = terms.a;
  const double R = terms.R;
  Moments& M = mState.value;
  // A selector that moves with parameter x: its derivative dh_x enters the innovation, the
  // crosses and the variance (dS = h du + dh u), and pairs through the first-order sets.
  const auto moves = [&](std::size_t x) { return dSel && ((*dSel)[x].onZ() || (*dSel)[x].onX()); };
  // Entry moments, for the logs that differentiate through the selector (none otherwise: the
  // update of a unit selector builds nothing it does not use).
  const Moments* entry = nullptr;
  if (basis && !mLogs.empty()) {
    mScratch.entry = M;
    entry = &mScratch.entry;
  }

  const double v = a - sel.mean(M);
  const bool hasAvg = M.z.n_rows > 0;
  // An instant reads its variance off P; its crosses are copied only where something uses them
  // (the scratch may hold an earlier observation's until then).
  crossTerms& u = mScratch.u;
  if (!sel.onState) u.uz = sel.crossZ(M);
  double S = sel.variance(M, u.uz);
  if (R > 0) S += R;
  const auto crosses = [&](bool withX) {
    if (sel.onState) u.uz = sel.crossZ(M);
    if (withX) u.ux = sel.crossX(M);
  };
  const auto announce = [&](bool degenerate) {
    if (mLogs.empty()) return;
    const observationEvent ev{point, sel,   degenerate, u.uz,
                              u.ux,  v,     S,          entry,
                              basis, P > 0 ? &mScratch.dv : nullptr};
    for (filterLog* log : mLogs) log->observation(ev);
  };
  const auto trace = [&](bool degenerate) {
    if (sel.onState) traceInstant(point, a, v, S, R, M.m, degenerate);
  };

  if (!(S > 0)) {
    u.ux.reset();  // none: the scratch may hold an earlier observation's
    // Nothing left to learn (an exact observation of the same functional seen before): the
    // innovation enters as a unit-variance penalty.
    std::vector<double>& dv = mScratch.dv;
    std::vector<double>& ddv = mScratch.ddv;
    dv.resize(P);
    ddv.clear();
    for (std::size_t i = 0; i < P; ++i) {
      dv[i] = terms.dInnov[i] - sel.mean(mState.d[i]);
      if (moves(i)) dv[i] -= (*dSel)[i].mean(M);
    }
    if (mWantHessian) {
      ddv.resize(terms.ddInnov.size());
      std::size_t c = 0;
      for (std::size_t i = 0; i < P; ++i) {
        for (std::size_t j = i; j < P; ++j, ++c) {
          ddv[c] = terms.ddInnov[c] - sel.mean(mState.dd[c]);
          if (moves(i)) ddv[c] -= (*dSel)[i].mean(mState.d[j]);
          if (moves(j)) ddv[c] -= (*dSel)[j].mean(mState.d[i]);
        }
      }
    }
    addDegenerateObservation(mLogLik, mScore, mScoreCols, mHessian, mPerObsScore, v, dv,
                             mWantHessian ? &ddv : nullptr);
    if (!mLogs.empty()) crosses(false);
    announce(true);
    return trace(true);
  }

  mLogLik -= 0.5 * (std::log(S) + v * v / S + kLog2Pi);
  if (P == 0 && sel.onState && !mFullUpdate) {
    if (!mLogs.empty()) crosses(true);
    announce(false);
    conditionInPlace(M, sel.k, v, S, mConditionWork);
    return trace(false);
  }
  if (P == 0 && sel.isJoint() && !mFullUpdate) {
    // an instant that sees its level, on the tape of the reverse pass: conditioned in place
    crosses(true);
    announce(false);
    conditionByCross(M, u.uz, u.ux, v, S);
    return;
  }
  crosses(true);
  u.Kz = u.uz / S;
  u.Kx = u.ux / S;

  // Per-parameter derivatives of v, S and 1/S, the crosses and the gains, all from entry values.
  std::vector<double>& dv = mScratch.dv;
  std::vector<double>& dS = mScratch.dS;
  std::vector<double>& ds = mScratch.ds;
  std::vector<crossTerms>& du = mScratch.du;
  dv.resize(P);
  dS.resize(P);
  ds.resize(P);
  du.resize(P);
  for (std::size_t x = 0; x < P; ++x) {
    const Moments& D = mState.d[x];
    crossTerms& d = du[x];
    dv[x] = terms.dInnov[x] - sel.mean(D);
    d.uz = sel.crossZ(D);
    d.ux = sel.crossX(D);
    if (dSel) {
      if (moves(x)) {
        const observationSelector& dh = (*dSel)[x];
        dv[x] -= dh.mean(M);
        if (hasAvg) d.uz += dh.crossZ(M);
        d.ux += dh.crossX(M);
      }
      dS[x] = sel.dot(d.uz, d.ux) + terms.dR[x];
      if (moves(x)) dS[x] += (*dSel)[x].dot(u.uz, u.ux);
    } else {
      dS[x] = sel.variance(D, d.uz) + terms.dR[x];
    }
    ds[x] = -dS[x] / (S * S);
    d.Kz = d.uz / S + u.uz * ds[x];
    d.Kx = d.ux / S + u.ux * ds[x];
  }

  if (mWantHessian) {
    const double S2 = S * S;
    // Records whose sets move means only and not the variance (dS = 0, so du = dK = 0): a pair of
    // such a record whose own set moves means only keeps doing so, and of its terms only
    // dK_b dv_a and K ddv are left.
    std::vector<bool>& meanOnly = mScratch.meanOnly;
    meanOnly.resize(P);
    for (std::size_t x = 0; x < P; ++x)
      meanOnly[x] = !dSel && dS[x] == 0.0 && mState.d[x].meanOnly();
    std::size_t c = 0;
    for (std::size_t i = 0; i < P; ++i) {
      for (std::size_t j = i; j < P; ++j, ++c) {
        Moments& DD = mState.dd[c];
        if ((meanOnly[i] || meanOnly[j]) && terms.ddR[c] == 0.0 && DD.meanOnly()) {
          const std::size_t a = meanOnly[i] ? i : j, b = meanOnly[i] ? j : i;
          const double ddv = terms.ddInnov[c] - sel.mean(DD);
          const double T = ddv * v / S + dv[j] * dv[i] / S + v * dv[a] * ds[b];
          mHessian(i, j) -= T;
          if (i != j) mHessian(j, i) -= T;
          addScaled(DD.m, du[b].Kx, dv[a]);
          addScaled(DD.m, u.Kx, ddv);
          if (hasAvg) {
            addScaled(DD.z, du[b].Kz, dv[a]);
            addScaled(DD.z, u.Kz, ddv);
          }
          continue;
        }
        crossTerms& dd = mScratch.dd;
        double ddv = terms.ddInnov[c] - sel.mean(DD);
        dd.uz = sel.crossZ(DD);
        dd.ux = sel.crossX(DD);
        double ddS;
        if (dSel) {
          // d2h = 0: the loadings are affine in the parameters
          for (const auto& ab : {std::make_pair(i, j), std::make_pair(j, i)}) {
            if (!moves(ab.first)) continue;
            const observationSelector& dh = (*dSel)[ab.first];
            const Moments& Db = mState.d[ab.second];
            ddv -= dh.mean(Db);
            if (hasAvg) dd.uz += dh.crossZ(Db);
            dd.ux += dh.crossX(Db);
          }
          ddS = sel.dot(dd.uz, dd.ux) + terms.ddR[c];
          if (moves(i)) ddS += (*dSel)[i].dot(du[j].uz, du[j].ux);
          if (moves(j)) ddS += (*dSel)[j].dot(du[i].uz, du[i].ux);
        } else {
          ddS = sel.variance(DD, dd.uz) + terms.ddR[c];
        }
        const double dds = 2 * dS[i] * dS[j] / (S2 * S) - ddS / S2;
        dd.Kz = dd.uz / S + du[i].uz * ds[j] + du[j].uz * ds[i] + u.uz * dds;
        dd.Kx = dd.ux / S + du[i].ux * ds[j] + du[j].ux * ds[i] + u.ux * dds;

        // Minus the second derivative of -0.5 (ln S + v^2/S).
        const double T = ddv * v / S + dv[j] * dv[i] / S + v * dv[i] * ds[j] + dv[j] * v * ds[i] +
                         0.5 * v * v * dds + 0.5 * ddS / S - 0.5 * dS[j] * dS[i] / S2;
        mHessian(i, j) -= T;
        if (i != j) mHessian(j, i) -= T;

        // d2(K v) = ddK v + dK_i dv_j + dK_j dv_i + K ddv, and alike for K u'
        applyTerms(DD, {{dd, u, v}, {du[i], du[j], dv[j]}, {du[j], du[i], dv[i]}, {u, dd, ddv}},
                   hasAvg);
      }
    }
  }

  openScoreColumn(mScore, mPerObsScore, mScoreCols);
  for (std::size_t i = 0; i < P; ++i) {
    addScore(mScore, mPerObsScore, mScoreCols, i, scoreTerm(v, S, dv[i], dS[i], ds[i]));
    applyTerms(mState.d[i], {{du[i], u, v}, {u, du[i], dv[i]}}, hasAvg);
  }
  applyTerms(M, {{u, u, v}}, hasAvg);
  announce(false);
  trace(false);
}

// The signal's moments and crosses as the update would form them; nothing is conditioned.
void OUprocess::announcePrediction(const seriesPoint& point, const observationSelector& sel) {
  const Moments& M = mState.value;
  const arma::vec uz = sel.crossZ(M);
  const arma::vec ux = sel.crossX(M);
  const predictionEvent ev{point, sel.mean(M), sel.variance(M, uz), uz, ux};
  for (filterLog* log : mLogs) log->prediction(ev);
}

// The update read backwards. With u = Sigma g, S = g' u + R, v = a - g' mu:
//   mu' = mu + u v / S, Sigma' = Sigma - u u' / S, loglik += -0.5 (ln S + v^2 / S + ln 2 pi).
void directAdjoints::addObservation(const OUparam& p, const seriesPoint& point, double aBar,
                                  double RBar) {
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

namespace {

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

}  // namespace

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
  if (ov.weights.n_elem == 0 && !ov.loaded) {
    // an instant: by hand, as every temporary below would cost more than its few products
    const arma::uword N = u.n_elem, k = o.index;
    double* w = s.scratch(N);
    double alpha = 0.0, beta = 0.0;
    for (arma::uword i = 0; i < N; ++i) alpha += s.muBar[i] * u[i];
    for (arma::uword i = 0; i < N; ++i) w[i] = 0.0;
    for (arma::uword j = 0; j < N; ++j) {
      const double* col = s.SigmaBar.colptr(j);
      for (arma::uword i = 0; i < N; ++i) w[i] += col[i] * u[j];
    }
    for (arma::uword i = 0; i < N; ++i) beta += u[i] * w[i];
    const double vBar = (alpha - v) / S;
    const double SBar = (beta - alpha * v) / (S * S) - 0.5 * (1.0 / S - v * v / (S * S));
    aBar = vBar;
    RBar = SBar;
    for (arma::uword i = 0; i < N; ++i) {
      const double half = 0.5 * (s.muBar[i] * (v / S) - w[i] * (2.0 / S));
      s.SigmaBar.at(i, k) += half;
      s.SigmaBar.at(k, i) += half;
    }
    s.SigmaBar.at(k, k) += SBar;
    s.muBar[k] -= vBar;
    return;
  }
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
