#include "oneRateStep.h"

#include <cmath>
#include <initializer_list>

phis phisOf(double x) {
  phis f;
  f.x = x;
  f.e = std::exp(x);
  if (std::abs(x) > 1.0) {
    f.p[1] = std::expm1(x) / x;
    f.p[2] = (f.p[1] - 1.0) / x;
    f.p[3] = (f.p[2] - 0.5) / x;
    f.p[4] = (f.p[3] - 1.0 / 6.0) / x;
    return f;
  }
  // phi_4 by its series, then phi_(k-1) = 1 / (k-1)! + x phi_k: sums of like signs near 0
  double c = 1.0 / 24.0, xj = 1.0, sum = 0.0;
  for (int j = 0; j < 20; ++j) {
    sum += xj * c;
    xj *= x;
    c /= (j + 5.0);
  }
  f.p[4] = sum;
  f.p[3] = 1.0 / 6.0 + x * f.p[4];
  f.p[2] = 0.5 + x * f.p[3];
  f.p[1] = 1.0 + x * f.p[2];
  return f;
}

namespace {

// One rate a beside walks that do not drive each other: every block in closed form through
// phi_k(x) = sum_j x^j / (j + k)!, x = -a dt, with no cancellation as a dt goes to 0:
//   Qdt_11 = s dt phi_1 (1 + e) / 2,  Cz_11 = s dt phi_1^2 / 2,
//   Vavg_11 = s dt (phi_2 - phi_3 + x phi_2^2 / 2),  Qdt_12 = r dt phi_1,  Cz_12 = r dt phi_2,
//   Cz_21 = r dt (phi_1 - phi_2),  Vavg_12 = r dt (phi_2 - phi_3),  G_11 = phi_1,
// and the walks' Qdt = S_22 dt, Cz = S_22 dt / 2, Vavg = S_22 dt / 3; d phi_k / dx =
// phi_k - k phi_(k+1).

// The factors of S in each block: the moments are these times S_11, S_12 or S_22.
struct oneRateFactors {
  double g, q11, c11, v11, q12, c12, c21, v12, gw, qw, cw, vw;
};

oneRateFactors valueFactors(const phis& f, double dt, bool withG) {
  const double* p = f.p;
  return oneRateFactors{withG ? p[1] : 0.0,
                        dt * p[1] * (1.0 + f.e) / 2.0,
                        dt * p[1] * p[1] / 2.0,
                        dt * (p[2] - p[3] + f.x * p[2] * p[2] / 2.0),
                        dt * p[1],
                        dt * p[2],
                        dt * (p[1] - p[2]),
                        dt * (p[2] - p[3]),
                        withG ? 1.0 : 0.0,
                        dt,
                        dt / 2.0,
                        dt / 3.0};
}

// Along a rate derivative da, Sigma fixed.
oneRateFactors rateFactors(const phis& f, double dt, double da) {
  const double* p = f.p;
  const double dx = -dt * da, de = f.e * dx;
  double dp[4];
  for (int k = 1; k <= 3; ++k) dp[k] = (p[k] - k * p[k + 1]) * dx;
  return oneRateFactors{dp[1],
                        dt * (dp[1] * (1.0 + f.e) + p[1] * de) / 2.0,
                        dt * p[1] * dp[1],
                        dt * (dp[2] - dp[3] + dx * p[2] * p[2] / 2.0 + f.x * p[2] * dp[2]),
                        dt * dp[1],
                        dt * dp[2],
                        dt * (dp[1] - dp[2]),
                        dt * (dp[2] - dp[3]),
                        0.0, 0.0, 0.0, 0.0};
}

stepMoments oneRateMoments(const driftBlocks& b, const oneRateFactors& k, const arma::mat& S) {
  const arma::uword n = S.n_rows, w = b.walk.n_elem, i = b.invertible(0);
  stepMoments out{arma::zeros(n, n), arma::zeros(n, n), arma::zeros(n, n), arma::zeros(n, n)};
  const double s = S(i, i);
  out.G(i, i) = k.g;
  out.Qdt(i, i) = k.q11 * s;
  out.Cz(i, i) = k.c11 * s;
  out.Vavg(i, i) = k.v11 * s;
  for (arma::uword a = 0; a < w; ++a) {
    const arma::uword q = b.walk(a);
    const double r = S(i, q);
    out.Qdt(i, q) = out.Qdt(q, i) = k.q12 * r;
    out.Cz(i, q) = k.c12 * r;
    out.Cz(q, i) = k.c21 * r;
    out.Vavg(i, q) = out.Vavg(q, i) = k.v12 * r;
    out.G(q, q) = k.gw;
    for (arma::uword c = 0; c < w; ++c) {
      const arma::uword q2 = b.walk(c);
      out.Qdt(q, q2) = k.qw * S(q, q2);
      out.Cz(q, q2) = k.cw * S(q, q2);
      out.Vavg(q, q2) = k.vw * S(q, q2);
    }
  }
  return out;
}

stepMoments plus(stepMoments a, const stepMoments& b) {
  a.G += b.G;
  a.Qdt += b.Qdt;
  a.Vavg += b.Vavg;
  a.Cz += b.Cz;
  return a;
}

}  // namespace

// A direction the one-rate forms take: it moves the rate alone (and Sigma anyhow).
bool movesRateAlone(const driftBlocks& b, const arma::mat& dA) {
  const arma::uword i = b.invertible(0);
  for (arma::uword k = 0; k < dA.n_elem; ++k)
    if (dA(k) != 0.0 && k != i + i * dA.n_rows) return false;
  return true;
}

stepMoments oneRateValues(const driftBlocks& b, const arma::mat& Sigma, double dt) {
  return oneRateMoments(b, valueFactors(phisOf(-dt * b.A1(0, 0)), dt, true), Sigma);
}

stepMoments oneRateDerivative(const driftBlocks& b, const arma::mat& dA, const arma::mat& Sigma,
                              const arma::mat& dSigma, double dt) {
  const phis f = phisOf(-dt * b.A1(0, 0));
  const arma::uword i = b.invertible(0);
  stepMoments out = oneRateMoments(b, valueFactors(f, dt, false), dSigma);
  if (dA(i, i) != 0.0) out = plus(out, oneRateMoments(b, rateFactors(f, dt, dA(i, i)), Sigma));
  return out;
}


bool smallOneRateStep(const driftBlocks& b, const arma::mat& Sigma, double dt, arma::mat& G,
                      arma::mat& Qdt, arma::mat& Vavg, arma::mat& Cz) {
  if (!b.oneRate || Sigma.n_rows != 2 || b.walk.n_elem != 1) return false;
  const oneRateFactors k = valueFactors(phisOf(-dt * b.A1(0, 0)), dt, true);
  const arma::uword i = b.invertible(0), q = b.walk(0);
  const double* S = Sigma.memptr();
  const double s = S[i + 2 * i], r = S[i + 2 * q], sw = S[q + 2 * q];
  for (arma::mat* X : {&G, &Qdt, &Vavg, &Cz})
    if (X->n_rows != 2 || X->n_cols != 2) X->set_size(2, 2);
  double *g = G.memptr(), *qd = Qdt.memptr(), *v = Vavg.memptr(), *c = Cz.memptr();
  const arma::uword ii = i + 2 * i, iq = i + 2 * q, qi = q + 2 * i, qq = q + 2 * q;
  g[ii] = k.g;
  g[iq] = g[qi] = 0.0;
  g[qq] = k.gw;
  qd[ii] = k.q11 * s;
  qd[iq] = qd[qi] = k.q12 * r;
  qd[qq] = k.qw * sw;
  c[ii] = k.c11 * s;
  c[iq] = k.c12 * r;
  c[qi] = k.c21 * r;
  c[qq] = k.cw * sw;
  v[ii] = k.v11 * s;
  v[iq] = v[qi] = k.v12 * r;
  v[qq] = k.vw * sw;
  return true;
}

