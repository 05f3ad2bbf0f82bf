// The kinds of observation: the selector each point takes (an instant of one component, the
// average over an interval, a loaded combination, with random levels or coefficients) for the
// update of observationUpdate.cpp, and the instants' in-place conditioning, the hot path of the
// objective (kept in one file with its callers so that it inlines).
#include <cmath>
#include <ostream>
#include <vector>

#include "../common/Console.h"
#include "../common/Host.h"
#include "OUprocess.h"
#include "observationTerms.h"
#include "../transition/fixedMatrix.h"
#include "observationUpdate.h"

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

void traceInstant(const seriesPoint& point, double a, double v, double S, double R,
                  const arma::mat& m, bool degenerate) {
  if (debugLevel <= 5) return;
  const double term = degenerate ? -0.5 * v * v : 0.5 * (-v * v / S - std::log(S) - kLog2Pi);
  velmora::host::console() << "LL+: " << term << "\ty: " << v << "\tobs[" << point.variable << ","
                           << point.endTime << "]=" << a << "\tS: " << S << "\tvar: " << R
                           << "\tmean: " << m.t() << std::endl;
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

// Without derivatives and logs an instant is conditioned in place, in a frame of its own (the
// hot path of the objective); a degenerate one takes the general update.
bool OUprocess::conditionInstant(const seriesPoint& point, arma::uword k) {
  observationTerms& terms = *mObservationTerms;
  terms.assignValue(*mParam, point);  // no derivatives on this path
  Moments& M = mState.value;
  if (mLevels > 0) return conditionDesignInstant(point, k);
  const double v = terms.a - M.m(k, 0);
  double S = M.P(k, k);
  if (terms.R > 0) S += terms.R;
  if (!(S > 0)) return false;
  mLogLik -= 0.5 * (std::log(S) + v * v / S + kLog2Pi);
  conditionInPlace(M, k, v, S, mConditionWork);
  traceInstant(point, terms.a, v, S, terms.R, M.m, false);
  return true;
}

// An instant y = x_k + w' b_k, b_k the p coefficients of component k at rows k p, .., k p + p - 1
// of z and w the point's design row (a level: p = 1, w = 1), in place: ux = P(., k) +
// C(rows, .)' w, uz = C(., k) + W(., rows) w.
bool OUprocess::conditionDesignInstant(const seriesPoint& point, arma::uword k) {
  const observationTerms& terms = *mObservationTerms;
  Moments& M = mState.value;
  const double one = 1.0;
  const double* w = point.design ? point.design : &one;
  const arma::uword n = M.P.n_rows, r = M.C.n_rows, p = point.design ? mLevelTerms : 1;
  const arma::uword b0 = k * p;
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
