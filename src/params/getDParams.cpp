#include "OUparamspace.h"

// Every member is affine in x = (par, 1) except drift = P^-1 A0 and diffusion = Q Q' with
// Q = P^-1 L; their derivatives follow from d(Pi) = -Pi dP Pi, Pi = P^-1. The derivative of an
// affine member along parameter k is column k of its specification, read as it stands; second
// derivatives of the affine parts vanish.

namespace {

// What every derivative record at one parameter vector shares, formed once.
struct Base {
  arma::mat x, A0, P, Pi, L, Q, PiL, Lpsi;
  unsigned d;
  OUparam zero;  // flags, varCenter and the affine members of a second derivative

  Base(const OUparamspace& s, const arma::mat& par) : x(ouspec::withTrailingOne(par)) {
    // The products of the map itself, so that a specification of the wrong width fails here
    // with the library's own text whatever the parameter asked for.
    const arma::mat zeros(x.n_rows, 1, arma::fill::zeros);
    zero.indexByGroup = s.indexByGroup;
    zero.hasStart = s.hasStart;
    zero.varCenter = s.varCenter;
    zero.hasExo = s.hasExo && s.betaSpec.n_rows > 0;
    zero.theta = s.thetaSpec * zeros;
    zero.groupOffset = s.groupOffsetSpec * zeros;
    zero.extraVarAdd = s.extraVarAddSpec * zeros;
    zero.extraVarMult = s.extraVarMultSpec * zeros;
    zero.extraVarPow = s.extraVarPowSpec * zeros;
    zero.start = (s.hasStart ? s.startSpec : s.thetaSpec) * zeros;
    if (zero.hasExo) zero.beta = s.betaSpec * zeros;
    A0 = ouspec::toSquare(s.driftSpec * x);
    d = A0.n_rows;
    zero.theta = ouspec::perSeries(zero.theta, d, s.nSeries);
    zero.groupOffset = ouspec::perSeries(zero.groupOffset, s.nGroups, s.nSeries);
    if (s.loadingsSpec.n_rows > 0) zero.loadings = ouspec::loadingsMatrix(s.loadingsSpec * zeros, d);
    if (s.inputSpec.n_rows > 0) zero.input = ouspec::inputMatrix(s.inputSpec * zeros, d);
    if (s.levelSpec.n_rows > 0) {
      Lpsi = ouspec::lowerByRows(s.levelSpec * x, s.levelRows);
      zero.levelCov.zeros(s.levelRows, s.levelRows);
    }
    P = ouspec::toSquare(s.lhsSpec * x);
    L = ouspec::lowerByRows(s.diffusionSpec * x, d);
    Pi = arma::inv(P);
    Q = arma::solve(P, L);
    PiL = Pi * L;
  }
};

// Column k of a specification; k outside x raises the bounds error of an element read.
arma::mat column(const arma::mat& spec, const Base& b, unsigned k) {
  const double probe = b.x(k, 0);
  (void)probe;
  // A member without rows has an empty column, and a column view of it reads a null pointer.
  if (spec.n_rows == 0) return arma::mat(0, 1);
  return spec.col(k);
}

// The derivatives along parameter k of the members that are not affine.
struct Direction {
  arma::mat dA0, dP, dL, dPi, dQ, dLpsi;

  Direction(const OUparamspace& s, const Base& b, unsigned k)
      : dA0(ouspec::toSquare(column(s.driftSpec, b, k))),
        dP(ouspec::toSquare(column(s.lhsSpec, b, k))),
        dL(ouspec::lowerByRows(column(s.diffusionSpec, b, k), b.d)),
        dPi(-b.Pi * dP * b.Pi),
        dQ(dPi * b.L + b.Pi * dL) {
    if (s.levelSpec.n_rows > 0) dLpsi = ouspec::lowerByRows(column(s.levelSpec, b, k), s.levelRows);
  }
};

OUparam firstRecord(const OUparamspace& s, const Base& b, const Direction& k, unsigned index) {
  OUparam r = b.zero;
  r.theta = ouspec::perSeries(column(s.thetaSpec, b, index), b.d, s.nSeries);
  r.groupOffset = ouspec::perSeries(column(s.groupOffsetSpec, b, index), s.nGroups, s.nSeries);
  r.extraVarAdd = column(s.extraVarAddSpec, b, index);
  r.extraVarMult = column(s.extraVarMultSpec, b, index);
  r.extraVarPow = column(s.extraVarPowSpec, b, index);
  r.start = column(s.hasStart ? s.startSpec : s.thetaSpec, b, index);
  if (r.hasExo) r.beta = column(s.betaSpec, b, index);
  if (s.loadingsSpec.n_rows > 0)
    r.loadings = ouspec::loadingsMatrix(column(s.loadingsSpec, b, index), b.d);
  if (s.inputSpec.n_rows > 0) r.input = ouspec::inputMatrix(column(s.inputSpec, b, index), b.d);
  r.drift = b.Pi * k.dA0 + k.dPi * b.A0;
  r.diffusion = k.dQ * b.Q.t() + b.Q * k.dQ.t();
  if (s.levelSpec.n_rows > 0) r.levelCov = k.dLpsi * b.Lpsi.t() + b.Lpsi * k.dLpsi.t();
  return r;
}

OUparam secondRecord(const Base& b, const Direction& k, const Direction& l) {
  OUparam r = b.zero;
  const arma::mat& Pi = b.Pi;
  // d/dl (-Pi P_k Pi) = Pi P_l Pi P_k Pi - Pi P_kl Pi + Pi P_k Pi P_l Pi, P_kl = 0
  const arma::mat ddPi = Pi * l.dP * Pi * k.dP * Pi + Pi * k.dP * Pi * l.dP * Pi;
  r.drift = ddPi * b.A0 + k.dPi * l.dA0 + l.dPi * k.dA0;
  const arma::mat ddQ = ddPi * b.L + k.dPi * l.dL + l.dPi * k.dL;
  r.diffusion = ddQ * b.PiL.t() + k.dQ * l.dQ.t() + l.dQ * k.dQ.t() + b.PiL * ddQ.t();
  if (b.Lpsi.n_elem > 0) r.levelCov = k.dLpsi * l.dLpsi.t() + l.dLpsi * k.dLpsi.t();
  return r;
}

}  // namespace

OUparam OUparamspace::getDParams(const arma::mat& par, unsigned k) const {
  const Base b(*this, par);
  return firstRecord(*this, b, Direction(*this, b, k), k);
}

OUparam OUparamspace::getDDParams(const arma::mat& par, unsigned k, unsigned l) const {
  const Base b(*this, par);
  const Direction dk(*this, b, k), dl(*this, b, l);
  return secondRecord(b, dk, dl);
}

void OUparamspace::getDerivativeRecords(const arma::mat& par, unsigned kFrom, unsigned kTo,
                                        bool pairs, std::vector<OUparam>& first,
                                        std::vector<OUparam>& second) const {
  const Base b(*this, par);
  std::vector<Direction> directions;
  directions.reserve(kTo > kFrom ? kTo - kFrom : 0);
  for (unsigned k = kFrom; k < kTo; ++k) {
    directions.emplace_back(*this, b, k);
    first.push_back(firstRecord(*this, b, directions.back(), k));
  }
  if (!pairs) return;
  for (std::size_t i = 0; i < directions.size(); ++i)
    for (std::size_t j = i; j < directions.size(); ++j)
      second.push_back(secondRecord(b, directions[i], directions[j]));
}
