// Drawing one block of the joint Gaussian of (state, averages) and conditioning the other on it:
//   other | drawn = x  ~  N(mo + Cov(o, d) Var(d)^-1 (x - md), Var(o) - Cov(o, d) Var(d)^-1 Cov(d, o)).
// Without averages (r = 0) the conditioning is empty and is skipped. A singular Var(d) (a known
// start, a diffusion on its bound) is conditioned on through its pseudo-inverse.
#include "sampling.h"

#include "rmvnorm.h"

arma::mat sampleCurrent(OUprocess& filter) {
  filterState& mState = filter.mState;
  const arma::mat m0 = mState.value.m;
  const arma::mat x = rmvnorm(m0, mState.value.P);
  if (mState.value.C.n_rows > 0) {
    const arma::mat G = conditionalGain(mState.value.C, mState.value.P);
    mState.value.z += G * (x - m0);
    mState.value.W -= G * mState.value.C.t();
  }
  mState.value.m = x;
  mState.value.P.zeros();
  mState.value.C.zeros();
  return x;
}

arma::mat sampleHist(OUprocess& filter) {
  filterState& mState = filter.mState;
  const arma::mat z0 = mState.value.z;
  const arma::mat y = rmvnorm(z0, mState.value.W);
  if (mState.value.C.n_rows > 0) {
    const arma::mat G = conditionalGain(mState.value.C.t(), mState.value.W);
    mState.value.m += G * (y - z0);
    mState.value.P -= G * mState.value.C;
  }
  mState.value.z = y;
  mState.value.W.zeros();
  mState.value.C.zeros();
  return y;
}
