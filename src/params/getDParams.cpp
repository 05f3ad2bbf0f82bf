#include "OUparamspace.h"

// Every member is affine in x = (par, 1) except drift = P^-1 A0 and diffusion = Q Q' with
// Q = P^-1 L; their derivatives follow from d(Pi) = -Pi dP Pi, Pi = P^-1.

namespace {

// Column of n zeros with a one at k; k >= n raises the bounds error.
arma::mat unitColumn(arma::uword n, unsigned k) {
  arma::mat e(n, 1, arma::fill::zeros);
  e(k, 0) = 1.0;
  return e;
}

// Flags, varCenter and the affine members in direction v (e_k for a first derivative, zeros for
// a second one), shaped as in the parameter record.
OUparam affineDirection(const OUparamspace& s, const arma::mat& v) {
  OUparam r;
  r.indexByGroup = s.indexByGroup;
  r.hasStart = s.hasStart;
  r.varCenter = s.varCenter;
  r.hasExo = s.hasExo && s.betaSpec.n_rows > 0;

  r.theta = s.thetaSpec * v;
  r.groupOffset = s.groupOffsetSpec * v;
  r.extraVarAdd = s.extraVarAddSpec * v;
  r.extraVarMult = s.extraVarMultSpec * v;
  r.extraVarPow = s.extraVarPowSpec * v;
  r.start = (s.hasStart ? s.startSpec : s.thetaSpec) * v;
  if (r.hasExo) r.beta = s.betaSpec * v;

  const unsigned d = ouspec::squareSide(s.driftSpec.n_rows);
  r.theta = ouspec::perSeries(r.theta, d, s.nSeries);
  r.groupOffset = ouspec::perSeries(r.groupOffset, s.nGroups, s.nSeries);
  if (s.loadingsSpec.n_rows > 0) r.loadings = ouspec::loadingsMatrix(s.loadingsSpec * v, d);
  return r;
}

}  // namespace

OUparam OUparamspace::getDParams(const arma::mat& par, unsigned k) const {
  const arma::mat x = ouspec::withTrailingOne(par);
  const arma::mat ek = unitColumn(x.n_rows, k);

  OUparam r = affineDirection(*this, ek);

  const arma::mat A0 = ouspec::toSquare(driftSpec * x);
  const arma::mat dA0 = ouspec::toSquare(driftSpec * ek);
  const unsigned d = dA0.n_rows;
  const arma::mat P = ouspec::toSquare(lhsSpec * x);
  const arma::mat dP = ouspec::toSquare(lhsSpec * ek);
  const arma::mat L = ouspec::lowerByRows(diffusionSpec * x, d);
  const arma::mat dL = ouspec::lowerByRows(diffusionSpec * ek, d);

  const arma::mat Pi = arma::inv(P);
  const arma::mat dPi = -Pi * dP * Pi;

  r.drift = Pi * dA0 + dPi * A0;

  const arma::mat dQ = dPi * L + Pi * dL;
  const arma::mat Q = arma::solve(P, L);
  r.diffusion = dQ * Q.t() + Q * dQ.t();
  return r;
}

OUparam OUparamspace::getDDParams(const arma::mat& par, unsigned k, unsigned l) const {
  const arma::mat x = ouspec::withTrailingOne(par);
  const arma::mat ek = unitColumn(x.n_rows, k);
  const arma::mat el = unitColumn(x.n_rows, l);
  const arma::mat z(x.n_rows, 1, arma::fill::zeros);

  // Second derivatives of affine members vanish: zero columns of the first-order shapes.
  OUparam r = affineDirection(*this, z);

  const arma::mat A0 = ouspec::toSquare(driftSpec * x);
  const arma::mat dA0k = ouspec::toSquare(driftSpec * ek);
  const arma::mat dA0l = ouspec::toSquare(driftSpec * el);
  const arma::mat ddA0 = ouspec::toSquare(driftSpec * z);
  const unsigned d = A0.n_rows;
  const arma::mat P = ouspec::toSquare(lhsSpec * x);
  const arma::mat dPk = ouspec::toSquare(lhsSpec * ek);
  const arma::mat dPl = ouspec::toSquare(lhsSpec * el);
  const arma::mat ddP = ouspec::toSquare(lhsSpec * z);
  const arma::mat L = ouspec::lowerByRows(diffusionSpec * x, d);
  const arma::mat dLk = ouspec::lowerByRows(diffusionSpec * ek, d);
  const arma::mat dLl = ouspec::lowerByRows(diffusionSpec * el, d);
  const arma::mat ddL = ouspec::lowerByRows(diffusionSpec * z, d);

  const arma::mat Pi = arma::inv(P);
  const arma::mat dPik = -Pi * dPk * Pi;
  const arma::mat dPil = -Pi * dPl * Pi;
  // d/dl (-Pi P_k Pi) = Pi P_l Pi P_k Pi - Pi P_kl Pi + Pi P_k Pi P_l Pi
  const arma::mat ddPi = Pi * dPl * Pi * dPk * Pi - Pi * ddP * Pi + Pi * dPk * Pi * dPl * Pi;

  r.drift = ddPi * A0 + dPik * dA0l + dPil * dA0k + Pi * ddA0;

  const arma::mat Q = Pi * L;
  const arma::mat dQk = dPik * L + Pi * dLk;
  const arma::mat dQl = dPil * L + Pi * dLl;
  const arma::mat ddQ = ddPi * L + dPik * dLl + dPil * dLk + Pi * ddL;
  r.diffusion = ddQ * Q.t() + dQk * dQl.t() + dQl * dQk.t() + Q * ddQ.t();
  return r;
}
