#include "stepBlocks.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numeric>

#include "../common/MatrixOps.h"
#include "../matexp/MatrixExp.h"
#include "../matexp/frechetJet.h"
#include "oneRateStep.h"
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
  if (m == 1 && order == 0) {
    // one rate: the values in closed form, without cancellation as a dt goes to 0
    const phis f = phisOf(-dt * s.A1.v(0, 0));
    s.E1 = constantJet(arma::mat(1, 1).fill(f.e), 0);
    s.Phi1 = constantJet(arma::mat(1, 1).fill(dt * f.p[1]), 0);
    s.Psi1 = constantJet(arma::mat(1, 1).fill(dt * dt * f.p[2]), 0);
    return s;
  }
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
  if (b.oneRate) return oneRateValues(b, Sigma, dt);
  const JetMoments m = blockMomentsOnJets(b, Jet{0, A, {}, {}, {}}, Jet{0, Sigma, {}, {}, {}}, dt);
  return stepMoments{m.G.v, m.Qdt.v, m.Vavg.v, m.Cz.v};
}

stepMoments stepBlocksD(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                        double dt, const arma::mat& dA, const arma::mat& dSigma) {
  if (b.oneRate && movesRateAlone(b, dA))
    return oneRateDerivative(b, dA, Sigma, dSigma, dt);
  if (isExactlyZero(dA)) {
    // with the drift fixed the moments are linear in Sigma and G does not move
    stepMoments out = stepBlocks(b, A, dSigma, dt);
    out.G.zeros();
    return out;
  }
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
  for (std::size_t k = 0; k < dParams.size(); ++k) {
    const arma::mat& dA = dParams[k].drift;
    const arma::mat& dSigma = dParams[k].diffusion;
    if (isExactlyZero(dA) && isExactlyZero(dSigma)) continue;
    score(k, 0) += inner(bar, stepBlocksD(b, A, Sigma, dt, dA, dSigma));
  }
}
