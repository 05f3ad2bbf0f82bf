#include "stepSeries.h"

#include <cmath>

#include "../common/MatrixOps.h"

namespace {

using velmora::isExactlyZero;

// Below this value of |A| dt the closed forms lose digits (I - E and F are differences of nearly
// equal numbers, and Hv then cancels terms of order Sigma / A down to order dt); above it they
// keep about 13.
const double kSeriesBelow = 0.02;

// A matrix with its derivatives along i (order >= 1), along j and for the pair (order 2). Sums
// and products follow the product rule, so one series written on jets gives the value, a first
// or a second derivative, term by term; the value part is the plain series.
struct Jet {
  int order;
  arma::mat v, i, j, ij;
};

Jet sameOrder(const Jet& like) {
  Jet r;
  r.order = like.order;
  return r;
}

Jet operator*(const Jet& a, const Jet& b) {
  Jet r = sameOrder(a);
  r.v = a.v * b.v;
  if (r.order >= 1) r.i = a.i * b.v + a.v * b.i;
  if (r.order == 2) {
    r.j = a.j * b.v + a.v * b.j;
    r.ij = a.ij * b.v + a.i * b.j + a.j * b.i + a.v * b.ij;
  }
  return r;
}

Jet operator*(const Jet& a, double x) {
  Jet r = sameOrder(a);
  r.v = a.v * x;
  if (r.order >= 1) r.i = a.i * x;
  if (r.order == 2) {
    r.j = a.j * x;
    r.ij = a.ij * x;
  }
  return r;
}

Jet operator/(const Jet& a, double x) {
  Jet r = sameOrder(a);
  r.v = a.v / x;
  if (r.order >= 1) r.i = a.i / x;
  if (r.order == 2) {
    r.j = a.j / x;
    r.ij = a.ij / x;
  }
  return r;
}

// a + sign b
Jet combine(const Jet& a, const Jet& b, double sign) {
  Jet r = sameOrder(a);
  r.v = a.v + sign * b.v;
  if (r.order >= 1) r.i = a.i + sign * b.i;
  if (r.order == 2) {
    r.j = a.j + sign * b.j;
    r.ij = a.ij + sign * b.ij;
  }
  return r;
}

Jet operator+(const Jet& a, const Jet& b) { return combine(a, b, 1.0); }
Jet operator-(const Jet& a, const Jet& b) { return combine(a, b, -1.0); }
Jet operator-(const Jet& a) { return a * -1.0; }
Jet& operator+=(Jet& a, const Jet& b) { return a = a + b; }

Jet transpose(const Jet& a) {
  Jet r = sameOrder(a);
  r.v = a.v.t();
  if (r.order >= 1) r.i = a.i.t();
  if (r.order == 2) {
    r.j = a.j.t();
    r.ij = a.ij.t();
  }
  return r;
}

Jet constantJet(const arma::mat& v, int order) {
  const arma::mat zero(arma::size(v), arma::fill::zeros);
  return Jet{order, v, order >= 1 ? zero : arma::mat(), order == 2 ? zero : arma::mat(),
             order == 2 ? zero : arma::mat()};
}

struct JetMoments {
  Jet G, Qdt, Vavg, Cz;
};

// Every power of A comes with the same power of dt, so the terms are formed in A dt and Sigma dt:
// a huge drift over a tiny step (|A| dt small all the same) overflows nowhere.
JetMoments seriesOnJets(const Jet& A, const Jet& Sigma, double dt, int terms) {
  const Jet X = A * -dt;
  Jet term = constantJet(arma::eye(arma::size(A.v)), A.order);
  JetMoments out{term, Jet(), Jet(), Jet()};
  for (int k = 1; k <= terms; ++k) {
    term = term * X / (k + 1.0);
    out.G += term;
  }

  // Q_k dt^(k+1) and C_k dt^(k+1), with (k+1)! kept apart
  const Jet Adt = A * dt;
  const Jet AdtT = transpose(Adt);
  Jet Qk = Sigma * dt;
  Jet Ck = Qk;
  double factorial = 1.0;  // (k+1)!
  out.Qdt = Qk;
  out.Cz = Ck / 2.0;
  out.Vavg = (Ck + transpose(Ck)) / 6.0;
  for (int k = 1; k <= terms; ++k) {
    Qk = -(Adt * Qk + Qk * AdtT);
    Ck = Qk - Ck * AdtT;
    factorial *= k + 1.0;
    out.Qdt += Qk / factorial;
    out.Cz += Ck / (factorial * (k + 2.0));
    out.Vavg += (Ck + transpose(Ck)) / (factorial * (k + 2.0) * (k + 3.0));
  }
  out.Qdt = (out.Qdt + transpose(out.Qdt)) * 0.5;
  out.Vavg = (out.Vavg + transpose(out.Vavg)) * 0.5;
  return out;
}

// With the drift fixed the moments are linear in Sigma: a derivative that moves Sigma alone is
// the series of that movement, and G does not move. Zero directions cost nothing.
stepMoments sigmaOnly(const arma::mat& A, const arma::mat& dSigma, double dt, int terms) {
  if (isExactlyZero(dSigma)) {
    const arma::mat zero(arma::size(A), arma::fill::zeros);
    return stepMoments{zero, zero, zero, zero};
  }
  stepMoments out = stepSeries(A, dSigma, dt, terms);
  out.G.zeros();
  return out;
}

}  // namespace

int shortStepTerms(double normA, double dt) {
  const double c = normA * std::abs(dt);
  if (!(c < kSeriesBelow)) return 0;
  // The k-th term after the first is bounded by (2c)^k / (k+1)! relative to the first: the
  // operator L(X) = A X + X A' has norm at most 2 |A|.
  double bound = 1.0;
  int k = 0;
  while (bound > 1e-17 && k < 30) {
    ++k;
    bound *= 2.0 * c / (k + 1.0);
  }
  return k;
}

stepMoments stepSeries(const arma::mat& A, const arma::mat& Sigma, double dt, int terms) {
  const JetMoments m = seriesOnJets(Jet{0, A, {}, {}, {}}, Jet{0, Sigma, {}, {}, {}}, dt, terms);
  return stepMoments{m.G.v, m.Qdt.v, m.Vavg.v, m.Cz.v};
}

// Each derivative along A takes one factor of A dt out of a term, so the truncation that suits
// the values ends one term early for first derivatives and two for second ones (ddG starts with
// the second term when ddA = 0): they take one and two terms more.
stepMoments stepSeriesD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                        const arma::mat& dA, const arma::mat& dSigma) {
  if (isExactlyZero(dA)) return sigmaOnly(A, dSigma, dt, terms);
  const JetMoments m =
      seriesOnJets(Jet{1, A, dA, {}, {}}, Jet{1, Sigma, dSigma, {}, {}}, dt, terms + 1);
  return stepMoments{m.G.i, m.Qdt.i, m.Vavg.i, m.Cz.i};
}

stepMoments stepSeriesDD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                         const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                         const arma::mat& dSigmaj, const arma::mat& ddA,
                         const arma::mat& ddSigma) {
  if (isExactlyZero(dAi) && isExactlyZero(dAj) && isExactlyZero(ddA))
    return sigmaOnly(A, ddSigma, dt, terms);
  const JetMoments m = seriesOnJets(Jet{2, A, dAi, dAj, ddA},
                                    Jet{2, Sigma, dSigmai, dSigmaj, ddSigma}, dt, terms + 2);
  return stepMoments{m.G.ij, m.Qdt.ij, m.Vavg.ij, m.Cz.ij};
}
