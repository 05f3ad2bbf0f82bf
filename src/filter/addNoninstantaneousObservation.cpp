// Kalman measurement step for the time average of one state component over an interval, seen as
// an overlap-weighted mean of the kept interval averages z; the current state is the passive
// partner. Mirrors the instantaneous update with the roles of state and z exchanged.
#include <cmath>
#include <vector>

#include "OUprocess.h"
#include "observationTerms.h"

namespace {
const double kLog2Pi = 1.8378770664093456;
}

void OUprocess::addNoninstantaneousObservation(const seriesPoint& point) {
  const std::vector<OUparam>& dParams = *mDParams;
  const std::size_t P = dParams.size();
  const observationTerms terms(*mParam, dParams, mWantHessian ? mDDParams : nullptr, point);
  const double a = terms.a;
  const double R = terms.R;

  // Weights: overlap of each kept interval of component k with [s0, e], normalised.
  const unsigned n = mDim;
  const unsigned k = static_cast<unsigned>(point.variable);
  const double s0 = point.startTime;
  const double e = point.endTime;
  const arma::uword r = mAvgMean.n_rows;
  arma::mat h(1, r, arma::fill::zeros);
  double total = 0.0;  // stays 0 (weights 0/0) when nothing is covered
  if (k < r && mTimes.at(0) <= e) {
    arma::uword idx = k;
    for (std::size_t j = 0;; ++j) {
      const double t0 = mTimes.at(j), t1 = mTimes.at(j + 1);
      if (t1 >= s0) {
        const double hi = e > t1 ? t1 : e;
        const double lo = t0 > s0 ? t0 : s0;
        double ov = hi - lo;
        if (ov < 0) ov = 0;
        h(0, idx) = ov;
        total += ov;
      }
      idx += n;
      if (idx >= r || t1 > e) break;
    }
  }
  h /= total;

  // Predicted quantities; everything below reads them, not the updated moments.
  const arma::vec Wh = mAvgCov * h.t();   // Cov(z, observation)
  const arma::rowvec hW = h * mAvgCov;    // its transpose, as the row h W
  const double v = a - arma::as_scalar(h * mAvgMean);
  double S = arma::as_scalar(h * Wh);
  if (R > 0) S += R;
  recordInnovation(mInnovations, point, v, S);

  if (!(S > 0)) {
    // Nothing left to learn about this average (an exact one seen before): as the instant update.
    std::vector<double> dv(P), ddv;
    for (std::size_t i = 0; i < P; ++i)
      dv[i] = terms.dInnov[i] - arma::as_scalar(h * mDAvgMean[i]);
    if (mWantHessian) {
      ddv.resize(terms.ddInnov.size());
      for (std::size_t c = 0; c < ddv.size(); ++c)
        ddv[c] = terms.ddInnov[c] - arma::as_scalar(h * mDDAvgMean[c]);
    }
    addDegenerateObservation(mLogLik, mScore, mHessian, mPerObsScore, v, dv,
                             mWantHessian ? &ddv : nullptr);
    if (!mTape.mOff)
      mTape.addObservation(tapeObservation{&point, true, 0, arma::rowvec(h), {}, v, S});
    return;
  }

  const arma::vec Kz = Wh / S;
  mLogLik -= 0.5 * (std::log(S) + v * v / S + kLog2Pi);
  const arma::rowvec qx = h * mAvgStateCov;  // Cov(observation, state)

  // Per-parameter derivatives of v, S, 1/S, the gain and qx.
  std::vector<double> dv(P), dS(P), ds(P);
  std::vector<arma::vec> dWh(P), dKz(P);
  std::vector<arma::rowvec> dhW(P), dqx(P);
  for (std::size_t x = 0; x < P; ++x) {
    dv[x] = terms.dInnov[x] - arma::as_scalar(h * mDAvgMean[x]);
    dWh[x] = mDAvgCov[x] * h.t();
    dhW[x] = h * mDAvgCov[x];
    dS[x] = arma::as_scalar(h * dWh[x]) + terms.dR[x];
    ds[x] = -dS[x] / (S * S);
    dKz[x] = dWh[x] / S + Wh * ds[x];
    dqx[x] = h * mDAvgStateCov[x];
  }

  if (mWantHessian) {
    const double S2 = S * S;
    std::size_t c = 0;
    for (std::size_t i = 0; i < P; ++i) {
      for (std::size_t j = i; j < P; ++j, ++c) {
        const double ddv = terms.ddInnov[c] - arma::as_scalar(h * mDDAvgMean[c]);
        const arma::vec ddWh = mDDAvgCov[c] * h.t();
        const arma::rowvec ddhW = h * mDDAvgCov[c];
        const double ddS = arma::as_scalar(h * ddWh) + terms.ddR[c];
        const double dds = 2 * dS[i] * dS[j] / (S2 * S) - ddS / S2;
        const arma::vec ddKz = ddWh / S + dWh[i] * ds[j] + dWh[j] * ds[i] + Wh * dds;
        const arma::rowvec ddqx = h * mDDAvgStateCov[c];

        // Minus the second derivative of -0.5 (ln S + v^2/S).
        const double T = ddv * v / S + dv[j] * dv[i] / S + v * dv[i] * ds[j] + dv[j] * v * ds[i] +
                         0.5 * v * v * dds + 0.5 * ddS / S - 0.5 * dS[j] * dS[i] / S2;
        mHessian(i, j) -= T;
        if (i != j) mHessian(j, i) -= T;

        mDDAvgMean[c] += Kz * ddv + dKz[i] * dv[j] + dKz[j] * dv[i] + ddKz * v;
        mDDStateMean[c] += ddqx.t() * v / S + dqx[i].t() * dv[j] / S + dqx[i].t() * v * ds[j] +
                           dqx[j].t() * dv[i] / S + qx.t() * ddv / S + qx.t() * dv[i] * ds[j] +
                           dqx[j].t() * v * ds[i] + qx.t() * dv[j] * ds[i] + qx.t() * v * dds;
        mDDAvgCov[c] -= ddKz * hW + dKz[i] * dhW[j] + dKz[j] * dhW[i] + Kz * ddhW;
        mDDStateCov[c] -=
            (ddqx.t() * qx + qx.t() * ddqx + dqx[i].t() * dqx[j] + dqx[j].t() * dqx[i]) / S +
            (dqx[i].t() * qx + qx.t() * dqx[i]) * ds[j] +
            (dqx[j].t() * qx + qx.t() * dqx[j]) * ds[i] + qx.t() * qx * dds;
        mDDAvgStateCov[c] -= ddKz * qx + dKz[i] * dqx[j] + dKz[j] * dqx[i] + Kz * ddqx;
      }
    }
  }

  openScoreColumn(mScore, mPerObsScore);
  for (std::size_t i = 0; i < P; ++i) {
    addScore(mScore, mPerObsScore, i, scoreTerm(v, S, dv[i], dS[i], ds[i]));
    mDAvgMean[i] += Kz * dv[i] + dKz[i] * v;
    mDStateMean[i] += dqx[i].t() * v / S + qx.t() * dv[i] / S + qx.t() * v * ds[i];
    mDAvgCov[i] -= dKz[i] * hW + Kz * dhW[i];
    mDStateCov[i] -= (dqx[i].t() * qx + qx.t() * dqx[i]) / S + qx.t() * qx * ds[i];
    mDAvgStateCov[i] -= dKz[i] * qx + Kz * dqx[i];
  }

  mAvgMean += Kz * v;
  mStateMean += qx.t() * v / S;
  mAvgCov -= Kz * hW;
  mStateCov -= qx.t() * qx / S;
  mAvgStateCov -= Kz * qx;
  mSmoother.addObservation(false, qx, Kz, h, v, S);
  if (!mTape.mOff) {
    mTape.addObservation(tapeObservation{&point, false, 0, arma::rowvec(h),
                                         arma::join_cols(Wh, arma::vec(qx.t())), v, S});
  }
}
