// Drawing one block of the joint Gaussian of (state, averages) and conditioning the other on it:
//   other | drawn = x  ~  N(mo + Cov(o, d) Var(d)^-1 (x - md), Var(o) - Cov(o, d) Var(d)^-1 Cov(d, o)).
// Without averages (r = 0) the conditioning is empty and is skipped. A singular Var(d) (a known
// start, a diffusion on its bound) is conditioned on through its pseudo-inverse.
#include "sampling.h"

#include "rmvnorm.h"

arma::mat sampleCurrent(OUprocess& filter) {
  Moments& M = filter.momentsToDraw();
  const arma::mat m0 = M.m;
  const arma::mat x = rmvnorm(m0, M.P);
  if (M.C.n_rows > 0) {
    const arma::mat G = conditionalGain(M.C, M.P);
    M.z += G * (x - m0);
    M.W -= G * M.C.t();
  }
  M.m = x;
  M.P.zeros();
  M.C.zeros();
  return x;
}

arma::mat sampleHist(OUprocess& filter) {
  Moments& M = filter.momentsToDraw();
  const arma::mat z0 = M.z;
  const arma::mat y = rmvnorm(z0, M.W);
  if (M.C.n_rows > 0) {
    const arma::mat G = conditionalGain(M.C.t(), M.W);
    M.m += G * (y - z0);
    M.P -= G * M.C;
  }
  M.z = y;
  M.W.zeros();
  M.C.zeros();
  return y;
}
