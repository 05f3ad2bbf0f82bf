// Matrices carried with their parameter derivatives (jets), so that one routine written on them
// gives its value and its first or second derivatives term by term: the step moments of short
// steps (their power series) and of any step (their doubling).
#ifndef VELMORA_FILTER_STEPJET_H
#define VELMORA_FILTER_STEPJET_H

#include "../common/MatrixLib.h"
#include "fixedMatrix.h"
#include "stepSeries.h"

// A matrix with its derivatives along i (order >= 1), along j and for the pair (order 2). Sums
// and products follow the product rule, so one series written on jets gives the value, a first
// or a second derivative, term by term; the value part is the plain series.
struct Jet {
  int order;
  arma::mat v, i, j, ij;
};

inline Jet sameOrder(const Jet& like) {
  Jet r;
  r.order = like.order;
  return r;
}

inline Jet operator*(const Jet& a, const Jet& b) {
  Jet r = sameOrder(a);
  r.v = a.v * b.v;
  if (r.order >= 1) r.i = a.i * b.v + a.v * b.i;
  if (r.order == 2) {
    r.j = a.j * b.v + a.v * b.j;
    r.ij = a.ij * b.v + a.i * b.j + a.j * b.i + a.v * b.ij;
  }
  return r;
}

inline Jet operator*(const Jet& a, double x) {
  Jet r = sameOrder(a);
  r.v = a.v * x;
  if (r.order >= 1) r.i = a.i * x;
  if (r.order == 2) {
    r.j = a.j * x;
    r.ij = a.ij * x;
  }
  return r;
}

inline Jet operator/(const Jet& a, double x) {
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
inline Jet combine(const Jet& a, const Jet& b, double sign) {
  Jet r = sameOrder(a);
  r.v = a.v + sign * b.v;
  if (r.order >= 1) r.i = a.i + sign * b.i;
  if (r.order == 2) {
    r.j = a.j + sign * b.j;
    r.ij = a.ij + sign * b.ij;
  }
  return r;
}

inline Jet operator+(const Jet& a, const Jet& b) { return combine(a, b, 1.0); }
inline Jet operator-(const Jet& a, const Jet& b) { return combine(a, b, -1.0); }
inline Jet operator-(const Jet& a) { return a * -1.0; }
inline Jet& operator+=(Jet& a, const Jet& b) { return a = a + b; }

inline Jet transpose(const Jet& a) {
  Jet r = sameOrder(a);
  r.v = a.v.t();
  if (r.order >= 1) r.i = a.i.t();
  if (r.order == 2) {
    r.j = a.j.t();
    r.ij = a.ij.t();
  }
  return r;
}

inline Jet constantJet(const arma::mat& v, int order) {
  const arma::mat zero(arma::size(v), arma::fill::zeros);
  return Jet{order, v, order >= 1 ? zero : arma::mat(), order == 2 ? zero : arma::mat(),
             order == 2 ? zero : arma::mat()};
}

using JetMoments = momentsOf<Jet>;

// What a routine written once for every carrier asks of it beyond the arithmetic: the identity
// of A's shape and the infinity norm of the value part (fixedMatrix.h has the same).
inline Jet identityLike(const Jet& A) { return constantJet(arma::eye(arma::size(A.v)), A.order); }
inline double infNorm(const Jet& A) { return arma::norm(A.v, "inf"); }
inline arma::mat identityLike(const arma::mat& A) { return arma::eye(arma::size(A)); }
inline double infNorm(const arma::mat& A) { return arma::norm(A, "inf"); }
inline auto transpose(const arma::mat& A) -> decltype(A.t()) { return A.t(); }

#endif
