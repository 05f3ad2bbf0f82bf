// Drawing one block of the joint Gaussian of (state, averages) and conditioning the other on it:
//   other | drawn = x  ~  N(mo + Cov(o, d) Var(d)^-1 (x - md), Var(o) - Cov(o, d) Var(d)^-1 Cov(d, o)).
// Without averages (r = 0) the conditioning is empty and is skipped: the solver would only warn
// about the empty system (or about the zero covariance of a known start) and change nothing.
#include "OUprocess.h"
#include "rmvnorm.h"

arma::mat OUprocess::sampleCurrent() {
  const arma::mat m0 = mState.value.m;
  const arma::mat x = rmvnorm(m0, mState.value.P);
  if (mState.value.C.n_rows > 0) {
    const arma::mat d = arma::solve(mState.value.P, x - m0);
    mState.value.z += mState.value.C * d;
    const arma::mat W = arma::solve(mState.value.P, mState.value.C.t());
    mState.value.W -= mState.value.C * W;
  }
  mState.value.m = x;
  mState.value.P.zeros();
  mState.value.C.zeros();
  return x;
}

arma::mat OUprocess::sampleHist() {
  const arma::mat z0 = mState.value.z;
  const arma::mat y = rmvnorm(z0, mState.value.W);
  if (mState.value.C.n_rows > 0) {
    const arma::mat d = arma::solve(mState.value.W, y - z0);
    mState.value.m += mState.value.C.t() * d;
    const arma::mat W = arma::solve(mState.value.W, mState.value.C);
    mState.value.P -= mState.value.C.t() * W;
  }
  mState.value.z = y;
  mState.value.W.zeros();
  mState.value.C.zeros();
  return y;
}
