// Drawing one block of the joint Gaussian of (state, averages) and conditioning the other on it:
//   other | drawn = x  ~  N(mo + Cov(o, d) Var(d)^-1 (x - md), Var(o) - Cov(o, d) Var(d)^-1 Cov(d, o)).
// Without averages (r = 0) the conditioning is empty and is skipped. A singular Var(d) (a known
// start, a diffusion on its bound) is conditioned on through its pseudo-inverse.
#include "OUprocess.h"
#include "rmvnorm.h"

arma::mat OUprocess::sampleCurrent() {
  const arma::mat m0 = mStateMean;
  const arma::mat x = rmvnorm(m0, mStateCov);
  if (mAvgStateCov.n_rows > 0) {
    const arma::mat G = conditionalGain(mAvgStateCov, mStateCov);
    mAvgMean += G * (x - m0);
    mAvgCov -= G * mAvgStateCov.t();
  }
  mStateMean = x;
  mStateCov.zeros();
  mAvgStateCov.zeros();
  return x;
}

arma::mat OUprocess::sampleHist() {
  const arma::mat z0 = mAvgMean;
  const arma::mat y = rmvnorm(z0, mAvgCov);
  if (mAvgStateCov.n_rows > 0) {
    const arma::mat G = conditionalGain(mAvgStateCov.t(), mAvgCov);
    mStateMean += G * (y - z0);
    mStateCov -= G * mAvgStateCov;
  }
  mAvgMean = y;
  mAvgCov.zeros();
  mAvgStateCov.zeros();
  return y;
}
