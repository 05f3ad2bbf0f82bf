#include "stepBlocks.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numeric>

#include "../common/MatrixOps.h"
#include "../matexp/MatrixExp.h"
#include "../matexp/frechetJet.h"
#include "stepJet.h"

using velmora::isExactlyZero;

namespace {

// The components whose drift rows reach only components placed before them (none drifts
// towards itself, directly or around a loop), in that order: the walk block, strictly lower
// triangular; the others may drift towards them (the coupling block).
std::vector<arma::uword> walkOrder(const arma::umat& pattern) {
  const arma::uword d = pattern.n_rows;
  std::vector<arma::uword> order;
  std::vector<bool> placed(d, false);
  bool progress = true;
  while (progress) {
    progress = false;
    for (arma::uword i = 0; i < d; ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (arma::uword j = 0; j < d && ready; ++j)
        if (pattern(i, j) != 0 && (j == i || !placed[j])) ready = false;
      if (!ready) continue;
      placed[i] = true;
      order.push_back(i);
      progress = true;
    }
  }
  return order;
}

Jet block(const Jet& X, const arma::uvec& r, const arma::uvec& c) {
  Jet out = sameOrder(X);
  out.v = X.v.submat(r, c);
  if (X.order >= 1) out.i = X.i.submat(r, c);
  if (X.order == 2) {
    out.j = X.j.submat(r, c);
    out.ij = X.ij.submat(r, c);
  }
  return out;
}

void place(Jet& X, const arma::uvec& r, const arma::uvec& c, const Jet& B) {
  X.v.submat(r, c) = B.v;
  if (X.order >= 1) X.i.submat(r, c) = B.i;
  if (X.order == 2) {
    X.j.submat(r, c) = B.j;
    X.ij.submat(r, c) = B.ij;
  }
}

// Solves L X + X R' = B with opInv the inverse of kron(I, L) + kron(R, I) at the values; the
// derivatives move what the value's operator does not see to the right-hand side.
Jet solveJet(const Jet& L, const Jet& R, const Jet& B, const arma::mat& opInv) {
  const arma::uword m = B.v.n_rows, w = B.v.n_cols;
  const auto sol = [&](const arma::mat& Y) {
    return arma::mat(arma::reshape(opInv * arma::vectorise(Y), m, w));
  };
  Jet X = sameOrder(B);
  X.v = sol(B.v);
  if (B.order >= 1) X.i = sol(B.i - L.i * X.v - X.v * R.i.t());
  if (B.order == 2) {
    X.j = sol(B.j - L.j * X.v - X.v * R.j.t());
    X.ij = sol(B.ij - L.ij * X.v - X.v * R.ij.t() - L.i * X.j - X.j * R.i.t() - L.j * X.i -
               X.i * R.j.t());
  }
  return X;
}

// The upper-right block of exp(M t) for the Frechet matrices of frechetJet.h, densely where the
// block algebra declines.
arma::mat frechetCorner(const arma::mat& A, const arma::mat& E1, const arma::mat& E2,
                        const arma::mat& E12, double t) {
  const bool second = E12.n_elem > 0;
  const arma::uword n = A.n_rows;
  const arma::mat rows = second ? arma::mat(arma::join_rows(arma::join_rows(A, E1),
                                                           arma::join_rows(E2, E12)))
                                : arma::mat(arma::join_rows(A, E1));
  arma::mat corner;
  if (frechetJetExp(A, E1, E2, E12, t, arma::norm(rows, "inf"), corner)) return corner;
  const arma::uword b = second ? 4 : 2;
  arma::mat M(b * n, b * n, arma::fill::zeros);
  for (arma::uword k = 0; k < b; ++k) M.submat(k * n, k * n, k * n + n - 1, k * n + n - 1) = A;
  M.submat(0, n, n - 1, 2 * n - 1) = E1;
  if (second) {
    M.submat(0, 2 * n, n - 1, 3 * n - 1) = E2;
    M.submat(0, 3 * n, n - 1, 4 * n - 1) = E12;
    M.submat(n, 3 * n, 2 * n - 1, 4 * n - 1) = E2;
    M.submat(2 * n, 3 * n, 3 * n - 1, 4 * n - 1) = E1;
  }
  return MatrixExp(M)(t).submat(0, (b - 1) * n, n - 1, b * n - 1);
}

// exp(A t) with its derivatives; for one component in closed form.
Jet expJet(const Jet& A, double t) {
  Jet E = sameOrder(A);
  if (A.v.n_rows == 1) {
    const double a = A.v(0, 0), e = std::exp(a * t);
    E.v = arma::mat(1, 1).fill(e);
    if (A.order >= 1) E.i = A.i * (t * e);
    if (A.order == 2) {
      E.j = A.j * (t * e);
      E.ij = (A.ij * t + A.i * A.j * (t * t)) * e;
    }
    return E;
  }
  E.v = MatrixExp(A.v)(t);
  const arma::mat zero(arma::size(A.v), arma::fill::zeros);
  const auto first = [&](const arma::mat& dA) {
    return isExactlyZero(dA) ? zero : frechetCorner(A.v, dA, arma::mat(), arma::mat(), t);
  };
  if (A.order >= 1) E.i = first(A.i);
  if (A.order == 2) {
    E.j = first(A.j);
    E.ij = isExactlyZero(A.i) && isExactlyZero(A.j) && isExactlyZero(A.ij)
               ? zero
               : frechetCorner(A.v, A.i, A.j, A.ij, t);
  }
  return E;
}

// What the moments of both blocks take from the drift alone: per block E, Phi = int E and
// Psi = int Phi over the step.
struct blockBases {
  Jet A1, E1, Phi1, Psi1, A2, E2, Phi2, Psi2;
};

// [[X, I, 0], [0, 0, I], [0, 0, 0]] of side 3m, X = -A_1 dt: its exponential holds
// [E_1, Phi_1 / dt, Psi_1 / dt^2] in its first block row, without cancellation in Phi_1 and
// Psi_1 when A_1 dt is small in some direction.
arma::mat augmented(const arma::mat& X) {
  const arma::uword m = X.n_rows;
  arma::mat B(3 * m, 3 * m, arma::fill::zeros);
  B.submat(0, 0, m - 1, m - 1) = X;
  B.submat(0, m, m - 1, 2 * m - 1).eye();
  B.submat(m, 2 * m, 2 * m - 1, 3 * m - 1).eye();
  return B;
}

arma::mat augmentedDirection(const arma::mat& dX) {
  const arma::uword m = dX.n_rows;
  arma::mat B(3 * m, 3 * m, arma::fill::zeros);
  B.submat(0, 0, m - 1, m - 1) = dX;
  return B;
}

Jet firstBlockRow(const Jet& X, arma::uword m, arma::uword k, double scale) {
  const arma::uvec r = arma::regspace<arma::uvec>(0, m - 1);
  const arma::uvec c = arma::regspace<arma::uvec>(k * m, k * m + m - 1);
  return block(X, r, c) * scale;
}

// Phi_2 = sum_k (-A_2)^k dt^(k+1) / (k+1)!, Psi_2 = sum_k (-A_2)^k dt^(k+2) / (k+2)! from
// X = -A_2 dt: finite, since the walk block is nilpotent (w terms). For plain matrices and jets.
template <class M>
void walkSeries(const M& I, const M& X, double dt, arma::uword w, M& Phi, M& Psi) {
  M phiTerm = I * dt, psiTerm = I * (0.5 * dt * dt);
  Phi = phiTerm;
  Psi = psiTerm;
  for (arma::uword k = 1; k < w; ++k) {
    phiTerm = phiTerm * X / (k + 1.0);
    psiTerm = psiTerm * X / (k + 2.0);
    Phi += phiTerm;
    Psi += psiTerm;
  }
}

blockBases basesOf(const driftBlocks& b, const Jet& A, double dt) {
  blockBases s;
  const int order = A.order;
  const arma::uword w = b.walk.n_elem;
  s.A2 = block(A, b.walk, b.walk);
  const Jet I2 = constantJet(arma::eye(w, w), order);
  walkSeries<Jet>(I2, s.A2 * -dt, dt, w, s.Phi2, s.Psi2);
  s.E2 = I2 - s.A2 * s.Phi2;  // A Phi = I - E
  if (b.invertible.n_elem == 0) return s;
  const arma::uword m = b.invertible.n_elem;
  s.A1 = block(A, b.invertible, b.invertible);
  Jet aug = sameOrder(A);
  aug.v = augmented(-dt * s.A1.v);
  if (order >= 1) aug.i = augmentedDirection(-dt * s.A1.i);
  if (order == 2) {
    aug.j = augmentedDirection(-dt * s.A1.j);
    aug.ij = augmentedDirection(-dt * s.A1.ij);
  }
  const Jet expAug = expJet(aug, 1.0);
  s.E1 = firstBlockRow(expAug, m, 0, 1.0);
  s.Phi1 = firstBlockRow(expAug, m, 1, dt);
  s.Psi1 = firstBlockRow(expAug, m, 2, dt * dt);
  return s;
}

Jet symmetric(const Jet& X) { return (X + transpose(X)) * 0.5; }

JetMoments momentsOn(const driftBlocks& b, const blockBases& s, const Jet& Sigma, double dt) {
  const arma::uword n = Sigma.v.n_rows;
  const arma::uvec& i1 = b.invertible;
  const arma::uvec& i2 = b.walk;
  const Jet zero = constantJet(arma::zeros(n, n), Sigma.order);
  JetMoments out{zero, zero, zero, zero};
  const JetMoments walk = seriesOn(s.A2, block(Sigma, i2, i2), dt, b.walkTerms());
  place(out.G, i2, i2, walk.G);
  place(out.Qdt, i2, i2, walk.Qdt);
  place(out.Vavg, i2, i2, walk.Vavg);
  place(out.Cz, i2, i2, walk.Cz);
  if (i1.n_elem == 0) return out;

  const Jet S11 = block(Sigma, i1, i1), S12 = block(Sigma, i1, i2);
  const Jet &E1 = s.E1, &Phi1 = s.Phi1, &Psi1 = s.Psi1;
  const Jet Phi1T = transpose(Phi1), Phi2T = transpose(s.Phi2), E1T = transpose(E1);
  const auto lyap = [&](const Jet& B) { return solveJet(s.A1, s.A1, B, b.lyapunovInv); };
  const auto cross = [&](const Jet& B) { return solveJet(s.A1, s.A2, B, b.crossInv); };
  const double dt2 = dt * dt;

  place(out.G, i1, i1, Phi1 / dt);
  place(out.Qdt, i1, i1, symmetric(lyap(S11 - E1 * S11 * E1T)));
  place(out.Cz, i1, i1, lyap(S11 * Phi1T - Phi1 * S11 * E1T) / dt);
  place(out.Vavg, i1, i1,
        symmetric(lyap(S11 * transpose(Psi1) + Psi1 * S11 - Phi1 * S11 * Phi1T)) / dt2);

  const Jet Q12 = cross(S12 - E1 * S12 * transpose(s.E2));
  place(out.Qdt, i1, i2, Q12);
  place(out.Qdt, i2, i1, transpose(Q12));
  place(out.Cz, i1, i2, cross(S12 * Phi2T - Phi1 * S12 * transpose(s.E2)) / dt);
  // Cz_21' solves the same operator: A_1 X + X A_2' = Phi_1 S_12 - E_1 S_12 Phi_2'
  place(out.Cz, i2, i1, transpose(cross(Phi1 * S12 - E1 * S12 * Phi2T)) / dt);
  const Jet M12 = cross(S12 * transpose(s.Psi2) + Psi1 * S12 - Phi1 * S12 * Phi2T) / dt2;
  place(out.Vavg, i1, i2, M12);
  place(out.Vavg, i2, i1, transpose(M12));
  return out;
}


// With the coupling block B = A_12: E, Phi and Psi of the whole drift from one augmented
// exponential, then the block equations solved back from the walk block,
//   A_1 X_12 + X_12 A_2' = F_12 - B X_22,  A_1 X_11 + X_11 A_1' = F_11 - B X_21 - X_12 B',
// and for C also A_1 C_21' + C_21' A_2' = F_21' - B C_22', with F the right-hand sides of the
// whole drift's equations (stepBlocks.h).
JetMoments coupledMoments(const driftBlocks& b, const Jet& A, const Jet& Sigma, double dt) {
  const arma::uword m = b.invertible.n_elem, n = m + b.walk.n_elem;
  const arma::uvec order = arma::join_cols(b.invertible, b.walk);
  const arma::uvec at = arma::sort_index(order);  // position of each component in `order`
  const arma::uvec r1 = arma::regspace<arma::uvec>(0, m - 1);
  const arma::uvec r2 = arma::regspace<arma::uvec>(m, n - 1);
  const Jet Ap = block(A, order, order), Sp = block(Sigma, order, order);
  Jet aug = sameOrder(A);
  aug.v = augmented(-dt * Ap.v);
  if (A.order >= 1) aug.i = augmentedDirection(-dt * Ap.i);
  if (A.order == 2) {
    aug.j = augmentedDirection(-dt * Ap.j);
    aug.ij = augmentedDirection(-dt * Ap.ij);
  }
  const Jet expAug = expJet(aug, 1.0);
  const Jet E = firstBlockRow(expAug, n, 0, 1.0), Phi = firstBlockRow(expAug, n, 1, dt),
            Psi = firstBlockRow(expAug, n, 2, dt * dt);
  const Jet ET = transpose(E), PhiT = transpose(Phi), PhiS = Phi * Sp;
  const Jet FQ = Sp - E * Sp * ET, FC = Sp * PhiT - PhiS * ET,
            FM = Sp * transpose(Psi) + Psi * Sp - PhiS * PhiT;
  const Jet A1 = block(Ap, r1, r1), A2 = block(Ap, r2, r2), B = block(Ap, r1, r2);
  const Jet BT = transpose(B);
  const auto lyap = [&](const Jet& X) { return solveJet(A1, A1, X, b.lyapunovInv); };
  const auto cross = [&](const Jet& X) { return solveJet(A1, A2, X, b.crossInv); };
  const JetMoments walk = seriesOn(A2, block(Sp, r2, r2), dt, b.walkTerms());
  const auto symmetricSolve = [&](const Jet& F, const Jet& X22) {
    const Jet X12 = cross(block(F, r1, r2) - B * X22);
    const Jet X11 = lyap(block(F, r1, r1) - B * transpose(X12) - X12 * BT);
    Jet X = constantJet(arma::zeros(n, n), A.order);
    place(X, r1, r1, symmetric(X11));
    place(X, r1, r2, X12);
    place(X, r2, r1, transpose(X12));
    place(X, r2, r2, X22);
    return block(X, at, at);
  };
  const Jet C22 = walk.Cz * dt;
  const Jet C12 = cross(block(FC, r1, r2) - B * C22);
  const Jet C21T = cross(transpose(block(FC, r2, r1)) - B * transpose(C22));
  const Jet C11 = lyap(block(FC, r1, r1) - B * transpose(C21T) - C12 * BT);
  Jet C = constantJet(arma::zeros(n, n), A.order);
  place(C, r1, r1, C11);
  place(C, r1, r2, C12);
  place(C, r2, r1, transpose(C21T));
  place(C, r2, r2, C22);
  return JetMoments{block(Phi / dt, at, at), symmetricSolve(FQ, walk.Qdt),
                    symmetricSolve(FM, walk.Vavg * (dt * dt)) / (dt * dt), block(C, at, at) / dt};
}

JetMoments blockMomentsOnJets(const driftBlocks& b, const Jet& A, const Jet& Sigma, double dt) {
  if (b.coupled) return coupledMoments(b, A, Sigma, dt);
  return momentsOn(b, basesOf(b, A, dt), Sigma, dt);
}

// The plain path (values and first derivatives that keep the walk block's drift): the same
// formulas on matrices, with what a step length fixes formed once and shared by every
// direction.
struct blockSigma {
  arma::mat S11, S12, S22;
};

blockSigma sigmaBlocks(const driftBlocks& b, const arma::mat& S) {
  return blockSigma{S.submat(b.invertible, b.invertible), S.submat(b.invertible, b.walk),
                    S.submat(b.walk, b.walk)};
}

struct plainBases {
  arma::mat E1, Phi1, Psi1, E2, Phi2, Psi2;
};

// phi_k(x) = sum_j x^j / (j + k)!, k = 1..4, with phi_(k+1) = (phi_k - 1 / k!) / x.
struct phis {
  double x, e, p[5];  // p[k] = phi_k, k = 1..4
};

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

plainBases plainBasesOf(const driftBlocks& b, double dt) {
  plainBases s;
  const arma::uword w = b.walk.n_elem, m = b.invertible.n_elem;
  walkSeries<arma::mat>(arma::eye(w, w), b.A2 * -dt, dt, w, s.Phi2, s.Psi2);
  s.E2 = arma::eye(w, w) - b.A2 * s.Phi2;
  if (m == 1) {
    const double x = -dt * b.A1(0, 0);
    const phis f = phisOf(x);
    s.E1 = arma::mat(1, 1).fill(f.e);
    s.Phi1 = arma::mat(1, 1).fill(dt * f.p[1]);
    s.Psi1 = arma::mat(1, 1).fill(dt * dt * f.p[2]);
  } else if (m > 1) {
    const arma::mat F = MatrixExp(augmented(-dt * b.A1))(1.0);
    s.E1 = F.submat(0, 0, m - 1, m - 1);
    s.Phi1 = F.submat(0, m, m - 1, 2 * m - 1) * dt;
    s.Psi1 = F.submat(0, 2 * m, m - 1, 3 * m - 1) * (dt * dt);
  }
  return s;
}

// The solutions of the block equations before their scaling by dt: C = dt Cz, M = dt^2 Vavg,
// D = dt Cz_21'; the walk block's moments themselves.
struct blockParts {
  arma::mat Q11, C11, M11, Q12, C12, D, M12;
  stepMoments walk;
};

arma::mat lyapunovSolve(const driftBlocks& b, const arma::mat& B) {
  return arma::reshape(b.lyapunovInv * arma::vectorise(B), B.n_rows, B.n_cols);
}

arma::mat crossSolve(const driftBlocks& b, const arma::mat& B) {
  return arma::reshape(b.crossInv * arma::vectorise(B), B.n_rows, B.n_cols);
}

blockParts partsOf(const driftBlocks& b, const plainBases& s, const blockSigma& S, double dt) {
  blockParts p;
  p.walk = stepSeries(b.A2, S.S22, dt, b.walkTerms());
  if (b.invertible.n_elem == 0) return p;
  const arma::mat ES = s.E1 * S.S11, PhiS = s.Phi1 * S.S11;
  p.Q11 = lyapunovSolve(b, S.S11 - ES * s.E1.t());
  p.C11 = lyapunovSolve(b, S.S11 * s.Phi1.t() - PhiS * s.E1.t());
  p.M11 = lyapunovSolve(b, S.S11 * s.Psi1.t() + s.Psi1 * S.S11 - PhiS * s.Phi1.t());
  const arma::mat ES12 = s.E1 * S.S12, PhiS12 = s.Phi1 * S.S12;
  p.Q12 = crossSolve(b, S.S12 - ES12 * s.E2.t());
  p.C12 = crossSolve(b, S.S12 * s.Phi2.t() - PhiS12 * s.E2.t());
  p.D = crossSolve(b, PhiS12 - ES12 * s.Phi2.t());
  p.M12 = crossSolve(b, S.S12 * s.Psi2.t() + s.Psi1 * S.S12 - PhiS12 * s.Phi2.t());
  return p;
}

// The moments in the components' order; G11 and G22 are the blocks of G (or of its derivative).
stepMoments assemble(const driftBlocks& b, const blockParts& p, const arma::mat& G11,
                     const arma::mat& G22, double dt) {
  const arma::uword n = b.invertible.n_elem + b.walk.n_elem;
  const arma::uvec &i1 = b.invertible, &i2 = b.walk;
  stepMoments out{arma::zeros(n, n), arma::zeros(n, n), arma::zeros(n, n), arma::zeros(n, n)};
  out.G.submat(i2, i2) = G22;
  out.Qdt.submat(i2, i2) = p.walk.Qdt;
  out.Vavg.submat(i2, i2) = p.walk.Vavg;
  out.Cz.submat(i2, i2) = p.walk.Cz;
  if (i1.n_elem == 0) return out;
  const double dt2 = dt * dt;
  out.G.submat(i1, i1) = G11;
  out.Qdt.submat(i1, i1) = 0.5 * (p.Q11 + p.Q11.t());
  out.Cz.submat(i1, i1) = p.C11 / dt;
  out.Vavg.submat(i1, i1) = 0.5 * (p.M11 + p.M11.t()) / dt2;
  out.Qdt.submat(i1, i2) = p.Q12;
  out.Qdt.submat(i2, i1) = p.Q12.t();
  out.Cz.submat(i1, i2) = p.C12 / dt;
  out.Cz.submat(i2, i1) = p.D.t() / dt;
  out.Vavg.submat(i1, i2) = p.M12 / dt2;
  out.Vavg.submat(i2, i1) = p.M12.t() / dt2;
  return out;
}

// The part of a derivative that moves A_1 (A_2 and Sigma fixed): the bases' derivatives from
// the Frechet derivative of the augmented exponential, and each solve's operator moved to its
// right-hand side, d(L X + X R') = 0 => L dX + dX R' = -dL X - X dR'.
stepMoments driftPart(const driftBlocks& b, const plainBases& s, const blockSigma& S,
                      const blockParts& p, const arma::mat& dA1, double dt) {
  const arma::uword m = b.invertible.n_elem, w = b.walk.n_elem;
  const arma::mat F =
      frechetCorner(augmented(-dt * b.A1), augmentedDirection(-dt * dA1), arma::mat(),
                    arma::mat(), 1.0);
  const arma::mat dE = F.submat(0, 0, m - 1, m - 1);
  const arma::mat dPhi = F.submat(0, m, m - 1, 2 * m - 1) * dt;
  const arma::mat dPsi = F.submat(0, 2 * m, m - 1, 3 * m - 1) * (dt * dt);
  const arma::mat &S11 = S.S11, &S12 = S.S12;
  const arma::mat dES = dE * S11, dPhiS = dPhi * S11;
  blockParts d;
  d.walk = stepMoments{arma::zeros(w, w), arma::zeros(w, w), arma::zeros(w, w), arma::zeros(w, w)};
  const arma::mat dQ = dES * s.E1.t();
  d.Q11 = lyapunovSolve(b, -dQ - dQ.t() - dA1 * p.Q11 - p.Q11 * dA1.t());
  d.C11 = lyapunovSolve(b, S11 * dPhi.t() - dPhiS * s.E1.t() - s.Phi1 * S11 * dE.t() -
                               dA1 * p.C11 - p.C11 * dA1.t());
  const arma::mat dM = S11 * dPsi.t() - dPhiS * s.Phi1.t();
  d.M11 = lyapunovSolve(b, dM + dM.t() - dA1 * p.M11 - p.M11 * dA1.t());
  const arma::mat dES12 = dE * S12, dPhiS12 = dPhi * S12;
  d.Q12 = crossSolve(b, -dES12 * s.E2.t() - dA1 * p.Q12);
  d.C12 = crossSolve(b, -dPhiS12 * s.E2.t() - dA1 * p.C12);
  d.D = crossSolve(b, dPhiS12 - dES12 * s.Phi2.t() - dA1 * p.D);
  d.M12 = crossSolve(b, dPsi * S12 - dPhiS12 * s.Phi2.t() - dA1 * p.M12);
  return assemble(b, d, dPhi / dt, arma::zeros(w, w), dt);
}

// With the drift fixed the moments are linear in Sigma and G does not move.
stepMoments sigmaPart(const driftBlocks& b, const plainBases& s, const arma::mat& dSigma,
                      double dt) {
  const arma::uword m = b.invertible.n_elem, w = b.walk.n_elem;
  return assemble(b, partsOf(b, s, sigmaBlocks(b, dSigma), dt), arma::zeros(m, m),
                  arma::zeros(w, w), dt);
}

stepMoments plus(stepMoments a, const stepMoments& b) {
  a.G += b.G;
  a.Qdt += b.Qdt;
  a.Vavg += b.Vavg;
  a.Cz += b.Cz;
  return a;
}

// A first derivative on the plain path, given the values' bases and parts; false where the
// direction moves the walk block's drift (the jets take it).
bool plainDerivative(const driftBlocks& b, const plainBases& s, const blockSigma& S,
                     const blockParts& p, const arma::mat& dA, const arma::mat& dSigma, double dt,
                     stepMoments& out) {
  if (!isExactlyZero(dA.submat(b.walk, b.walk))) return false;
  const arma::uword n = dA.n_rows;
  const bool moveA = !isExactlyZero(dA), moveS = !isExactlyZero(dSigma);
  out = stepMoments{arma::zeros(n, n), arma::zeros(n, n), arma::zeros(n, n), arma::zeros(n, n)};
  if (moveS) out = sigmaPart(b, s, dSigma, dt);
  if (moveA)
    out = plus(out, driftPart(b, s, S, p, dA.submat(b.invertible, b.invertible), dt));
  return true;
}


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

// A direction the one-rate forms take: it moves the rate alone (and Sigma anyhow).
bool movesRateAlone(const driftBlocks& b, const arma::mat& dA) {
  const arma::uword i = b.invertible(0);
  for (arma::uword k = 0; k < dA.n_elem; ++k)
    if (dA(k) != 0.0 && k != i + i * dA.n_rows) return false;
  return true;
}

stepMoments oneRateDerivative(const driftBlocks& b, const phis& f, const arma::mat& dA,
                              const arma::mat& Sigma, const arma::mat& dSigma, double dt) {
  const arma::uword i = b.invertible(0);
  stepMoments out = oneRateMoments(b, valueFactors(f, dt, false), dSigma);
  if (dA(i, i) != 0.0) out = plus(out, oneRateMoments(b, rateFactors(f, dt, dA(i, i)), Sigma));
  return out;
}

double inner(const stepMoments& a, const stepMoments& b) {
  return arma::accu(a.G % b.G) + arma::accu(a.Qdt % b.Qdt) + arma::accu(a.Vavg % b.Vavg) +
         arma::accu(a.Cz % b.Cz);
}

}  // namespace

int driftBlocks::walkTerms() const {
  return std::max(1, 2 * static_cast<int>(walk.n_elem) - 2);
}

driftBlocks findDriftBlocks(const arma::umat& pattern, const arma::mat& A) {
  const arma::uword d = A.n_rows;
  driftBlocks none;
  if (d == 0 || pattern.n_rows != d || pattern.n_cols != d) return none;
  // A value off its pattern means the pattern does not describe this drift.
  for (arma::uword k = 0; k < A.n_elem; ++k)
    if (pattern(k) == 0 && A(k) != 0.0) return none;

  const std::vector<arma::uword> walk = walkOrder(pattern);
  std::vector<arma::uword> rest;
  for (arma::uword i = 0; i < d; ++i)
    if (std::find(walk.begin(), walk.end(), i) == walk.end()) rest.push_back(i);
  if (walk.empty()) return none;

  driftBlocks b;
  b.walk = arma::uvec(walk);
  b.invertible = arma::uvec(rest);
  const arma::uword m = b.invertible.n_elem, w = b.walk.n_elem;
  b.A2 = A.submat(b.walk, b.walk);
  if (m == 0) return b;
  b.A1 = A.submat(b.invertible, b.invertible);
  const arma::mat &A1 = b.A1, &A2 = b.A2;
  const arma::mat I1 = arma::eye(m, m);
  arma::mat A1inv;
  const arma::mat K1 = arma::kron(I1, A1) + arma::kron(A1, I1);
  const arma::mat cross = arma::kron(arma::eye(w, w), A1) + arma::kron(A2, I1);
  if (!velmora::usableInverse(A1, A1inv) || !velmora::usableInverse(K1, b.lyapunovInv) ||
      !velmora::usableInverse(cross, b.crossInv))
    return none;
  b.slowRate = velmora::slowestRate(A1inv, b.lyapunovInv);
  b.coupled = arma::any(arma::vectorise(pattern.submat(b.invertible, b.walk)) != 0);
  b.oneRate = m == 1 && isExactlyZero(A2) && !b.coupled;
  return b;
}

stepMoments stepBlocks(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                       double dt) {
  if (b.coupled) {
    const JetMoments m = coupledMoments(b, Jet{0, A, {}, {}, {}}, Jet{0, Sigma, {}, {}, {}}, dt);
    return stepMoments{m.G.v, m.Qdt.v, m.Vavg.v, m.Cz.v};
  }
  if (b.oneRate)
    return oneRateMoments(b, valueFactors(phisOf(-dt * b.A1(0, 0)), dt, true), Sigma);
  const plainBases s = plainBasesOf(b, dt);
  const blockParts p = partsOf(b, s, sigmaBlocks(b, Sigma), dt);
  return assemble(b, p, s.Phi1 / dt, p.walk.G, dt);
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

stepMoments stepBlocksD(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                        double dt, const arma::mat& dA, const arma::mat& dSigma) {
  if (b.coupled && isExactlyZero(dA)) {
    stepMoments out = stepBlocks(b, A, dSigma, dt);
    out.G.zeros();
    return out;
  }
  if (b.oneRate && movesRateAlone(b, dA))
    return oneRateDerivative(b, phisOf(-dt * b.A1(0, 0)), dA, Sigma, dSigma, dt);
  const plainBases s = plainBasesOf(b, dt);
  const blockSigma S = sigmaBlocks(b, Sigma);
  stepMoments out;
  if (isExactlyZero(dA)) return sigmaPart(b, s, dSigma, dt);
  if (!b.coupled && plainDerivative(b, s, S, partsOf(b, s, S, dt), dA, dSigma, dt, out)) return out;
  const JetMoments m =
      blockMomentsOnJets(b, Jet{1, A, dA, {}, {}}, Jet{1, Sigma, dSigma, {}, {}}, dt);
  return stepMoments{m.G.i, m.Qdt.i, m.Vavg.i, m.Cz.i};
}

stepMoments stepBlocksDD(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                         double dt, const arma::mat& dAi, const arma::mat& dSigmai,
                         const arma::mat& dAj, const arma::mat& dSigmaj, const arma::mat& ddA,
                         const arma::mat& ddSigma) {
  if (isExactlyZero(dAi) && isExactlyZero(dAj) && isExactlyZero(ddA))
    return stepBlocksD(b, A, Sigma, dt, ddA, ddSigma);
  const JetMoments m = blockMomentsOnJets(b, Jet{2, A, dAi, dAj, ddA},
                                          Jet{2, Sigma, dSigmai, dSigmaj, ddSigma}, dt);
  return stepMoments{m.G.ij, m.Qdt.ij, m.Vavg.ij, m.Cz.ij};
}

void stepBlocksBackward(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                        double dt, const stepMoments& bar, const std::vector<OUparam>& dParams,
                        arma::mat& score) {
  if (b.oneRate) {
    const phis f = phisOf(-dt * b.A1(0, 0));
    for (std::size_t k = 0; k < dParams.size(); ++k) {
      const arma::mat& dA = dParams[k].drift;
      const arma::mat& dSigma = dParams[k].diffusion;
      if (isExactlyZero(dA) && isExactlyZero(dSigma)) continue;
      score(k, 0) += inner(bar, movesRateAlone(b, dA)
                                    ? oneRateDerivative(b, f, dA, Sigma, dSigma, dt)
                                    : stepBlocksD(b, A, Sigma, dt, dA, dSigma));
    }
    return;
  }
  if (b.coupled) {
    for (std::size_t k = 0; k < dParams.size(); ++k) {
      const arma::mat& dA = dParams[k].drift;
      const arma::mat& dSigma = dParams[k].diffusion;
      if (isExactlyZero(dA) && isExactlyZero(dSigma)) continue;
      score(k, 0) += inner(bar, stepBlocksD(b, A, Sigma, dt, dA, dSigma));
    }
    return;
  }
  const plainBases s = plainBasesOf(b, dt);
  const blockSigma S = sigmaBlocks(b, Sigma);
  const blockParts p = partsOf(b, s, S, dt);
  stepMoments d;
  for (std::size_t k = 0; k < dParams.size(); ++k) {
    const arma::mat& dA = dParams[k].drift;
    const arma::mat& dSigma = dParams[k].diffusion;
    if (isExactlyZero(dA) && isExactlyZero(dSigma)) continue;
    if (!plainDerivative(b, s, S, p, dA, dSigma, dt, d)) d = stepBlocksD(b, A, Sigma, dt, dA, dSigma);
    score(k, 0) += inner(bar, d);
  }
}
