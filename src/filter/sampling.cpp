// Drawing one block of the joint Gaussian of (state, averages) and conditioning the other on it:
//   other | drawn = x  ~  N(mo + Cov(o, d) Var(d)^-1 (x - md), Var(o) - Cov(o, d) Var(d)^-1 Cov(d, o)).
// Without averages (r = 0) the conditioning is empty and is skipped: the solver would only warn
// about the empty system (or about the zero covariance of a known start) and change nothing.
#include "OUprocess.h"
#include "rmvnorm.h"

arma::mat OUprocess::sampleCurrent() {
  const arma::mat m0 = mStateMean;
  const arma::mat x = rmvnorm(m0, mStateCov);
  if (mAvgStateCov.n_rows > 0) {
    const arma::mat d = arma::solve(mStateCov, x - m0);
    mAvgMean += mAvgStateCov * d;
    const arma::mat W = arma::solve(mStateCov, mAvgStateCov.t());
    mAvgCov -= mAvgStateCov * W;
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
    const arma::mat d = arma::solve(mAvgCov, y - z0);
    mStateMean += mAvgStateCov.t() * d;
    const arma::mat W = arma::solve(mAvgCov, mAvgStateCov);
    mStateCov -= mAvgStateCov.t() * W;
  }
  mAvgMean = y;
  mAvgCov.zeros();
  mAvgStateCov.zeros();
  return y;
}
