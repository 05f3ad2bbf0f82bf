// Kalman measurement step for one state component observed at the current time, with exact first
// and second parameter derivatives of the log-likelihood and of every conditioned moment.
//
// The selector h is the unit row e_k, so h M is row k of M, M h' column k and h M h' element
// (k, k); these are read directly instead of multiplying by h.
#include <cmath>
#include <ostream>
#include <utility>
#include <vector>

#include "../common/Console.h"
#include "../common/Host.h"
#include "OUprocess.h"
#include "observationTerms.h"

namespace {
const double kLog2Pi = 1.8378770664093456;

// m += K v, P -= K P(k, .), z += q' v / S, W -= q' q / S and C -= (K q)' with K = P(., k) / S and
// q = C(., k)', element by element with the same arithmetic as the matrix expressions but in
// place: the update without derivatives or smoother builds no temporaries.
void conditionInPlace(arma::mat& m, arma::mat& P, arma::mat& z, arma::mat& W, arma::mat& C,
                      arma::uword k, double v, double S, std::vector<double>& work) {
  const arma::uword n = P.n_rows, r = C.n_rows;
  work.resize(2 * n + r);
  double* K = work.data();
  double* Prow = K + n;
  double* q = Prow + n;
  for (arma::uword i = 0; i < n; ++i) {
    K[i] = P(i, k) / S;
    Prow[i] = P(k, i);
  }
  for (arma::uword b = 0; b < r; ++b) q[b] = C(b, k);
  for (arma::uword i = 0; i < n; ++i) m[i] += K[i] * v;
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i) P(i, j) -= K[i] * Prow[j];
  for (arma::uword b = 0; b < r; ++b) z[b] += q[b] * v / S;
  for (arma::uword j = 0; j < r; ++j)
    for (arma::uword i = 0; i < r; ++i) W(i, j) -= q[i] * q[j] / S;
  for (arma::uword a = 0; a < n; ++a)
    for (arma::uword b = 0; b < r; ++b) C(b, a) -= K[a] * q[b];
}

}  // namespace

void OUprocess::addInstantaneousObservation(const seriesPoint& point) {
  const double t = point.endTime;
  if (!mTimes.empty() && !(t == mTimes.back())) {
    std::ostream& out = velmora::host::console();
    out << "index[" << (mTimes.size() - 1) << "]: " << mTimes.back() << std::endl;
    out << "time: " << t << std::endl;
  }

  const std::vector<OUparam>& dParams = *mDParams;
  const std::size_t P = dParams.size();
  const observationTerms terms(*mParam, dParams, mWantHessian ? mDDParams : nullptr, point);
  const double a = terms.a;
  const double R = terms.R;

  const unsigned n = mDim;
  const unsigned k = static_cast<unsigned>(point.variable);

  const double v = a - mStateMean(k, 0);
  double S = mStateCov(k, k);
  if (R > 0) S += R;
  recordInnovation(mInnovations, point, v, S);

  const arma::uword r = mAvgMean.n_rows;
  if (!(S > 0)) {
    std::vector<double> dv(P), ddv;
    for (std::size_t i = 0; i < P; ++i) dv[i] = terms.dInnov[i] - mDStateMean[i](k, 0);
    if (mWantHessian) {
      ddv.resize(terms.ddInnov.size());
      for (std::size_t c = 0; c < ddv.size(); ++c)
        ddv[c] = terms.ddInnov[c] - mDDStateMean[c](k, 0);
    }
    addDegenerateObservation(mLogLik, mScore, mHessian, mPerObsScore, v, dv,
                             mWantHessian ? &ddv : nullptr);
    if (!mTape.mOff)
      mTape.addObservation(tapeObservation{&point, true, r + k, {}, {}, v, S});
    if (debugLevel > 5) {
      velmora::host::console() << "LL+: " << -0.5 * v * v << "\ty: " << v << "\tobs["
                               << point.variable << "," << t << "]=" << a << "\tS: " << S
                               << "\tvar: " << R << "\tmean: " << mStateMean.t() << std::endl;
    }
    return;
  }

  const auto trace = [&] {
    if (debugLevel > 5) {
      velmora::host::console() << "LL+: " << 0.5 * (-v * v / S - std::log(S) - kLog2Pi)
                               << "\ty: " << v << "\tobs[" << point.variable << "," << t
                               << "]=" << a << "\tS: " << S << "\tvar: " << R
                               << "\tmean: " << mStateMean.t() << std::endl;
    }
  };
  mLogLik -= 0.5 * (std::log(S) + v * v / S + kLog2Pi);
  if (P == 0 && mSmoother.mOff) {
    // k is in range: mStateCov(k, k) above is bounds-checked.
    if (!mTape.mOff) {
      arma::vec u = mStateCov.col(k);
      if (r > 0) u = arma::join_cols(arma::vec(mAvgStateCov.col(k)), u);
      mTape.addObservation(tapeObservation{&point, false, r + k, {}, std::move(u), v, S});
    }
    conditionInPlace(mStateMean, mStateCov, mAvgMean, mAvgCov, mAvgStateCov, k, v, S,
                     mConditionWork);
    return trace();
  }

  // Predicted quantities; everything below reads them, not the updated moments.
  const arma::vec Pcol = mStateCov.col(k);
  const arma::rowvec Prow = mStateCov.row(k);
  const arma::vec K = Pcol / S;
  // Without kept intervals every z term is empty; they are skipped (empty views are not safe).
  const bool hasAvg = mAvgStateCov.n_rows > 0;
  const arma::rowvec q = hasAvg ? arma::rowvec(mAvgStateCov.col(k).t()) : arma::rowvec();

  // Per-parameter derivatives of v, S, 1/S, the gain and q.
  std::vector<double> dv(P), dS(P), ds(P);
  std::vector<arma::vec> dK(P);
  std::vector<arma::rowvec> dq(P);
  for (std::size_t x = 0; x < P; ++x) {
    dv[x] = terms.dInnov[x] - mDStateMean[x](k, 0);
    dS[x] = mDStateCov[x](k, k) + terms.dR[x];
    ds[x] = -dS[x] / (S * S);
    dK[x] = mDStateCov[x].col(k) / S + Pcol * ds[x];
    if (hasAvg) dq[x] = mDAvgStateCov[x].col(k).t();
  }

  if (mWantHessian) {
    const double S2 = S * S;
    std::size_t c = 0;
    for (std::size_t i = 0; i < P; ++i) {
      for (std::size_t j = i; j < P; ++j, ++c) {
        const double ddv = terms.ddInnov[c] - mDDStateMean[c](k, 0);
        const double ddS = mDDStateCov[c](k, k) + terms.ddR[c];
        const double dds = 2 * dS[i] * dS[j] / (S2 * S) - ddS / S2;
        const arma::vec ddK = mDDStateCov[c].col(k) / S + mDStateCov[i].col(k) * ds[j] +
                              mDStateCov[j].col(k) * ds[i] + Pcol * dds;

        // Minus the second derivative of -0.5 (ln S + v^2/S).
        const double T = ddv * v / S + dv[j] * dv[i] / S + v * dv[i] * ds[j] + dv[j] * v * ds[i] +
                         0.5 * v * v * dds + 0.5 * ddS / S - 0.5 * dS[j] * dS[i] / S2;
        mHessian(i, j) -= T;
        if (i != j) mHessian(j, i) -= T;

        mDDStateMean[c] += K * ddv + dK[i] * dv[j] + dK[j] * dv[i] + ddK * v;
        if (hasAvg) {
          const arma::rowvec ddq = mDDAvgStateCov[c].col(k).t();
          mDDAvgMean[c] += ddq.t() * v / S + dq[i].t() * dv[j] / S + dq[i].t() * v * ds[j] +
                           dq[j].t() * dv[i] / S + q.t() * ddv / S + q.t() * dv[i] * ds[j] +
                           dq[j].t() * v * ds[i] + q.t() * dv[j] * ds[i] + q.t() * v * dds;
          mDDAvgCov[c] -=
              (ddq.t() * q + q.t() * ddq + dq[i].t() * dq[j] + dq[j].t() * dq[i]) / S +
              (dq[i].t() * q + q.t() * dq[i]) * ds[j] + (dq[j].t() * q + q.t() * dq[j]) * ds[i] +
              q.t() * q * dds;
          mDDAvgStateCov[c] -= (ddK * q + dK[i] * dq[j] + dK[j] * dq[i] + K * ddq).t();
        }
        const arma::rowvec ddProw = mDDStateCov[c].row(k);
        mDDStateCov[c] -= ddK * Prow + dK[i] * mDStateCov[j].row(k) +
                          dK[j] * mDStateCov[i].row(k) + K * ddProw;
      }
    }
  }

  openScoreColumn(mScore, mPerObsScore);
  for (std::size_t i = 0; i < P; ++i) {
    addScore(mScore, mPerObsScore, i, scoreTerm(v, S, dv[i], dS[i], ds[i]));
    mDStateMean[i] += K * dv[i] + dK[i] * v;
    const arma::rowvec dProw = mDStateCov[i].row(k);
    mDStateCov[i] -= dK[i] * Prow + K * dProw;
    if (hasAvg) {
      mDAvgMean[i] += dq[i].t() * v / S + q.t() * dv[i] / S + q.t() * v * ds[i];
      mDAvgCov[i] -= (q.t() * dq[i] + dq[i].t() * q) / S + q.t() * q * ds[i];
      mDAvgStateCov[i] -= (dK[i] * q + K * dq[i]).t();
    }
  }

  mStateMean += K * v;
  if (hasAvg) mAvgMean += q.t() * v / S;
  mStateCov -= K * Prow;
  if (hasAvg) {
    mAvgCov -= q.t() * q / S;
    mAvgStateCov -= (K * q).t();
  }
  arma::mat h(1, n, arma::fill::zeros);
  h(0, k) = 1.0;
  mSmoother.addObservation(true, q, K, h, v, S);
  if (!mTape.mOff) {
    const arma::vec u = hasAvg ? arma::vec(arma::join_cols(q.t(), Pcol)) : Pcol;
    mTape.addObservation(tapeObservation{&point, false, r + k, {}, u, v, S});
  }
  trace();
}
