// Kalman measurement step for y = h (z, x) + noise, with exact first and second parameter
// derivatives of the log-likelihood and of every conditioned moment. The selector h picks one
// state component (an instant) or weighs the kept interval averages (an average over an
// interval); the update itself is the same:
//   u = Cov((z, x), y),  S = h u + R,  v = a - h (z, x),  K = u / S,
//   (z, m) += K v,  [[W, C], [C', P]] -= K u'.
// Its derivatives follow by the product rule on K v and K u', with d(1/S) = -dS / S^2.
#include <cmath>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../common/Console.h"
#include "../common/Host.h"
#include "OUprocess.h"
#include "observationTerms.h"
#include "../transition/fixedMatrix.h"

namespace {
const double kLog2Pi = 1.8378770664093456;

// m += K v, P -= K P(k, .), z += q' v / S, W -= q' q / S and C -= (K q)' with K = P(., k) / S and
// q = C(., k)', element by element with the same arithmetic as the matrix expressions but in
// place: the update of an instant without derivatives or smoother builds no temporaries. Its
// callers have read m(k) through the bounds test, so the loops read unchecked.
void conditionInPlace(Moments& M, arma::uword k, double v, double S, std::vector<double>& work) {
  arma::mat &m = M.m, &P = M.P, &z = M.z, &W = M.W, &C = M.C;
  const arma::uword n = P.n_rows, r = C.n_rows;
  const auto fixedSize = [&](auto size) {
    using F = fixedMatrix<decltype(size)::value>;
    using V = fixedMatrix<decltype(size)::value, 1>;
    const F p = F::of(P);
    const V K = column(p, static_cast<int>(k)) / S;  // m += K v, P -= K P(k, .)
    (V::of(m.memptr()) + K * v).into(m.memptr());
    (p - K * row(p, static_cast<int>(k))).into(P.memptr());
  };
  if (r == 0 && onFixedSize(n, fixedSize)) return;
  work.resize(2 * n + r);
  double* K = work.data();
  double* Prow = K + n;
  double* q = Prow + n;
  for (arma::uword i = 0; i < n; ++i) {
    K[i] = P.at(i, k) / S;
    Prow[i] = P.at(k, i);
  }
  for (arma::uword b = 0; b < r; ++b) q[b] = C.at(b, k);
  for (arma::uword i = 0; i < n; ++i) m[i] += K[i] * v;
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) P.at(i, j) -= K[i] * Prow[j];
  for (arma::uword b = 0; b < r; ++b) z[b] += q[b] * v / S;
  for (arma::uword j = 0; j < r; ++j)
    for (arma::uword i = 0; i < r; ++i) W.at(i, j) -= q[i] * q[j] / S;
  for (arma::uword a = 0; a < n; ++a)
    for (arma::uword b = 0; b < r; ++b) C.at(b, a) -= K[a] * q[b];
}

// m += ux v / S, z += uz v / S, P -= ux ux' / S, W -= uz uz' / S, C -= uz ux' / S, in place,
// for crosses u = (uz, ux) the caller has formed.
void conditionByCross(Moments& M, const arma::vec& uz, const arma::vec& ux, double v, double S) {
  arma::mat &m = M.m, &P = M.P, &z = M.z, &W = M.W, &C = M.C;
  const arma::uword n = P.n_rows, r = C.n_rows;
  const double g = v / S;
  for (arma::uword i = 0; i < n; ++i) m[i] += ux[i] * g;
  for (arma::uword b = 0; b < r; ++b) z[b] += uz[b] * g;
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) P(i, j) -= ux[i] * ux[j] / S;
  for (arma::uword j = 0; j < r; ++j)
    for (arma::uword i = 0; i < r; ++i) W(i, j) -= uz[i] * uz[j] / S;
  for (arma::uword a = 0; a < n; ++a)
    for (arma::uword b = 0; b < r; ++b) C(b, a) -= uz[b] * ux[a] / S;
}

// An instant y = x_k + b_k, b_k row k of z (a random level), in place: its crosses are
// ux = P(., k) + C(k, .)' and uz = C(., k) + W(., k), written into the caller's vectors.
void conditionLevelInPlace(Moments& M, arma::uword k, double v, double S, arma::vec& uz,
                           arma::vec& ux) {
  const arma::uword n = M.P.n_rows, r = M.C.n_rows;
  ux.set_size(n);
  uz.set_size(r);
  for (arma::uword i = 0; i < n; ++i) ux[i] = M.P(i, k) + M.C(k, i);
  for (arma::uword b = 0; b < r; ++b) uz[b] = M.C(b, k) + M.W(b, k);
  conditionByCross(M, uz, ux, v, S);
}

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

// The trace of an instant at the most verbose levels; degenerate: the unit-variance penalty.
void traceInstant(const seriesPoint& point, double a, double v, double S, double R,
                  const arma::mat& m, bool degenerate) {
  if (debugLevel <= 5) return;
  const double term = degenerate ? -0.5 * v * v : 0.5 * (-v * v / S - std::log(S) - kLog2Pi);
  velmora::host::console() << "LL+: " << term << "\ty: " << v << "\tobs[" << point.variable << ","
                           << point.endTime << "]=" << a << "\tS: " << S << "\tvar: " << R
                           << "\tmean: " << m.t() << std::endl;
}

}  // namespace

// Without derivatives and logs an instant is conditioned in place, in a frame of its own (the
// hot path of the objective); a degenerate one takes the general update.
bool OUprocess::conditionInstant(const seriesPoint& point, arma::uword k) {
  observationTerms& terms = *mObservationTerms;
  terms.assignValue(*mParam, point);  // no derivatives on this path
  Moments& M = mState.value;
  if (mLevels > 0 && point.design) return conditionDesignInstant(point, k);
  const bool level = mLevels > 0;
  const double v = terms.a - M.m(k, 0) - (level ? M.z(k, 0) : 0.0);
  double S = level ? M.P(k, k) + 2.0 * M.C(k, k) + M.W(k, k) : M.P(k, k);
  if (terms.R > 0) S += terms.R;
  if (!(S > 0)) return false;
  mLogLik -= 0.5 * (std::log(S) + v * v / S + kLog2Pi);
  if (level) {
    conditionLevelInPlace(M, k, v, S, mScratch.u.uz, mScratch.u.ux);
  } else {
    conditionInPlace(M, k, v, S, mConditionWork);
  }
  traceInstant(point, terms.a, v, S, terms.R, M.m, false);
  return true;
}

// An instant y = x_k + w' b_k, b_k the p coefficients of component k at rows k p, .., k p + p - 1
// of z and w the point's design row, in place: ux = P(., k) + C(rows, .)' w,
// uz = C(., k) + W(., rows) w.
bool OUprocess::conditionDesignInstant(const seriesPoint& point, arma::uword k) {
  const observationTerms& terms = *mObservationTerms;
  Moments& M = mState.value;
  const arma::uword n = M.P.n_rows, r = M.C.n_rows, p = mLevelTerms, b0 = k * p;
  const double* w = point.design;
  arma::vec& ux = mScratch.u.ux;
  arma::vec& uz = mScratch.u.uz;
  ux.set_size(n);
  uz.set_size(r);
  for (arma::uword i = 0; i < n; ++i) {
    double c = M.P(i, k);
    for (arma::uword j = 0; j < p; ++j) c += w[j] * M.C(b0 + j, i);
    ux[i] = c;
  }
  for (arma::uword b = 0; b < r; ++b) {
    double c = M.C(b, k);
    for (arma::uword j = 0; j < p; ++j) c += w[j] * M.W(b, b0 + j);
    uz[b] = c;
  }
  double mean = M.m(k, 0);
  double S = ux[k];
  for (arma::uword j = 0; j < p; ++j) {
    mean += w[j] * M.z(b0 + j, 0);
    S += w[j] * uz[b0 + j];
  }
  const double v = terms.a - mean;
  if (terms.R > 0) S += terms.R;
  if (!(S > 0)) return false;
  mLogLik -= 0.5 * (std::log(S) + v * v / S + kLog2Pi);
  conditionByCross(M, uz, ux, v, S);
  traceInstant(point, terms.a, v, S, terms.R, M.m, false);
  return true;
}

void OUprocess::addInstantaneousObservation(const seriesPoint& point) {
  const double t = point.endTime;
  if (!mTimes.empty() && !(t == mTimes.back())) {
    std::ostream& out = velmora::host::console();
    out << "index[" << (mTimes.size() - 1) << "]: " << mTimes.back() << std::endl;
    out << "time: " << t << std::endl;
  }
  if (mParam->hasLoadings()) return addLoadedObservation(point, nullptr);
  const unsigned k = static_cast<unsigned>(point.variable);
  const bool inPlace = mDParams->empty() && mLogs.empty() && !mFullUpdate &&
                       point.type != pointKind::prediction;
  if (mLevels > 0) {
    if (inPlace && conditionInstant(point, k)) return;
    // y = x_k + w' b_k: the component and its coefficients at the head of z (w = 1: a level)
    arma::rowvec& hz = mScratch.weights;
    hz.zeros(mState.value.z.n_rows);
    levelWeights(hz, k, point.design);
    arma::rowvec& hx = mScratch.levelX;
    hx.zeros(mDim);
    hx(k) = 1.0;
    return addObservation(point, observationSelector::joint(hz, hx));
  }
  if (inPlace && conditionInstant(point, k)) return;
  addObservation(point, observationSelector::state(k));
}

namespace {

// The overlap of each kept interval of component k with [s0, e], normalised, as weights on the
// stack z (blocks of n rows, one row per component, after `lead` rows of random coefficients),
// written into h; the coefficients' weights are left to the caller.
void averageWeights(arma::rowvec& h, const std::vector<double>& times, arma::uword r, unsigned n,
                    unsigned k, double s0, double e, arma::uword lead = 0) {
  h.zeros(r);
  double total = 0.0;  // stays 0 (weights 0/0) when nothing is covered
  if (lead + k < r && times.at(0) <= e) {
    arma::uword idx = lead + k;
    for (std::size_t j = 0;; ++j) {
      const double t0 = times.at(j), t1 = times.at(j + 1);
      if (t1 >= s0) {
        const double hi = e > t1 ? t1 : e;
        const double lo = t0 > s0 ? t0 : s0;
        double ov = hi - lo;
        if (ov < 0) ov = 0;
        h(idx) = ov;
        total += ov;
      }
      idx += n;
      if (idx >= r || t1 > e) break;
    }
  }
  h /= total;
}

}  // namespace

void OUprocess::addNoninstantaneousObservation(const seriesPoint& point) {
  const arma::uword r = mState.value.z.n_rows;
  if (mParam->hasLoadings()) {
    // One row of unit weights per component: the average of the loaded variable is L[k, ] of
    // the components' averages.
    arma::mat& U = mScratch.unitWeights;
    arma::rowvec& row = mScratch.weights;
    U.set_size(mDim, r);
    for (unsigned c = 0; c < mDim; ++c) {
      averageWeights(row, mTimes, r, mDim, c, point.startTime, point.endTime);
      U.row(c) = row;
    }
    return addLoadedObservation(point, &U);
  }
  arma::rowvec& h = mScratch.weights;
  const unsigned k = static_cast<unsigned>(point.variable);
  averageWeights(h, mTimes, r, mDim, k, point.startTime, point.endTime, mLevels);
  // The average of the coefficients' term is their design averaged over the interval (the
  // average of a constant level is the level: weight 1).
  if (mLevels > 0) levelWeights(h, k, point.design);
  addObservation(point, observationSelector::average(h));
}

// The weights of component k's random coefficients in h: the design row, or 1 on a level.
void OUprocess::levelWeights(arma::rowvec& h, arma::uword k, const double* design) const {
  if (!design) {
    h(k) = 1.0;
    return;
  }
  for (arma::uword j = 0; j < mLevelTerms; ++j) h(k * mLevelTerms + j) = design[j];
}

// h = L[k, ] on x for an instant, L[k, ] U on z for an average (U: unit weights per component);
// each parameter that moves the row gets the selector of its derivative, the others none.
void OUprocess::addLoadedObservation(const seriesPoint& point, const arma::mat* U) {
  const arma::uword k = static_cast<arma::uword>(point.variable);
  const arma::uword r = mState.value.z.n_rows;
  // The selectors borrow their weights: one row for the value and one per parameter, kept here
  // until the update is done.
  const std::vector<OUparam>& dParams = *mDParams;
  // Sized before any selector borrows a row, so that no row moves afterwards.
  std::vector<arma::rowvec>& rows = mScratch.loadedRows;
  if (rows.size() < dParams.size() + 1) rows.resize(dParams.size() + 1);
  std::size_t used = 0;
  const auto selectorOf = [&](const arma::subview_row<double>& row) {
    arma::rowvec& h = rows[used++];
    if (U) {
      h = row * *U;
      return observationSelector::average(h);
    }
    h = row;
    return observationSelector::weighted(h);
  };
  const observationSelector sel = selectorOf(mParam->loadings.row(k));
  std::vector<observationSelector>& dSel = mScratch.loadedSel;
  dSel.assign(dParams.size(), observationSelector::none());
  for (std::size_t i = 0; i < dParams.size(); ++i) {
    const arma::subview_row<double> row = dParams[i].loadings.row(k);
    if (arma::any(row != 0.0)) dSel[i] = selectorOf(row);
  }
  // The selector of each component in the joint space (z, x), for the reverse-mode gradient.
  arma::mat& basis = mScratch.basis;
  basis.zeros(mDim, r + mDim);
  if (U) {
    if (r > 0) basis.head_cols(r) = *U;
  } else {
    basis.tail_cols(mDim).eye();
  }
  addObservation(point, sel, &dSel, &basis);
}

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
    addDegenerateObservation(mLogLik, mScore, mHessian, mPerObsScore, v, dv,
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
    std::size_t c = 0;
    for (std::size_t i = 0; i < P; ++i) {
      for (std::size_t j = i; j < P; ++j, ++c) {
        Moments& DD = mState.dd[c];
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

  openScoreColumn(mScore, mPerObsScore);
  for (std::size_t i = 0; i < P; ++i) {
    addScore(mScore, mPerObsScore, i, scoreTerm(v, S, dv[i], dS[i], ds[i]));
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
