// The inverses' derivatives by d(X^-1) = -X^-1 dX X^-1 and
// d2(X^-1) = X^-1 dXi X^-1 dXj X^-1 - X^-1 ddX X^-1 + X^-1 dXj X^-1 dXi X^-1, and V's from
// V = unvec(K^-1 vec(Sigma)).
#include "driftAlgebra.h"

#include "../common/MatrixOps.h"

namespace {

using velmora::unvec;

// kron(X, I) + kron(I, X): vec(X V + V X') = kronSum(X) vec(V)
arma::mat kronSum(const arma::mat& X, const arma::mat& I) {
  return arma::kron(X, I) + arma::kron(I, X);
}

// Below n = 3 the Kronecker sum is no larger than 4 x 4 and cheaper than the decomposition;
// whether the basis is well conditioned decides the rest.
lyapunovEigen lyapunovBasis(const arma::mat& A) {
  if (A.n_rows < 3) return lyapunovEigen(arma::mat());
  return lyapunovEigen(A);
}

}  // namespace

driftAlgebra::driftAlgebra(const OUparam& p, const std::vector<OUparam>& d,
                           const std::vector<OUparam>& dd)
    : param(&p),
      dParams(&d),
      ddParams(&dd),
      n(p.drift.n_rows),
      wantHessian(!dd.empty() && dd.size() == d.size() * (d.size() + 1) / 2),
      A(p.drift),
      Sigma(p.diffusion),
      I(arma::eye(n, n)),
      lyapunov(lyapunovBasis(A)),
      K(kronSum(A, I)),
      slowRate(driftInverses(A, K, !p.hasStart, Ainv, Kinv)),
      blocks(findDriftBlocks(p.driftPattern, A)),
      // A stationary start always reads it: where it overflows (a drift too close to singular)
      // the pass must fail, not start from a zero variance.
      V(slowRate > 0.0 || !p.hasStart ? solveLyapunov(Sigma) : arma::mat(arma::zeros(n, n))),
      exp(A),
      expD(A),
      expDD(A) {
  const std::size_t P = d.size();
  const arma::vec vSigma = arma::vectorise(Sigma);
  dK.reserve(P);
  dKinv.reserve(P);
  dAinv.reserve(P);
  dV.reserve(P);
  for (std::size_t k = 0; k < P; ++k) {
    const OUparam& D = d[k];
    expD.push_back(D.drift);
    dK.push_back(kronSum(D.drift, I));
    dKinv.push_back(-Kinv * dK[k] * Kinv);
    dAinv.push_back(-Ainv * D.drift * Ainv);
    // of a stationary start, and of every closed-form step's Qdt
    dV.push_back(unvec(dKinv[k] * vSigma + Kinv * arma::vectorise(D.diffusion), n));
  }
  if (!wantHessian) return;
  const std::size_t nPairs = dd.size();
  ddK.reserve(nPairs);
  ddKinv.reserve(nPairs);
  ddAinv.reserve(nPairs);
  ddV.reserve(nPairs);
  std::size_t c = 0;
  for (std::size_t i = 0; i < P; ++i) {
    const OUparam& Di = d[i];
    for (std::size_t j = i; j < P; ++j, ++c) {
      const OUparam& Dj = d[j];
      const OUparam& DD = dd[c];
      expDD.push_back(Di.drift, Dj.drift, DD.drift);
      ddK.push_back(kronSum(DD.drift, I));
      const arma::mat KdKi = Kinv * dK[i];
      const arma::mat KdKj = Kinv * dK[j];
      ddKinv.push_back((KdKi * KdKj - Kinv * ddK[c] + KdKj * KdKi) * Kinv);
      const arma::mat AdAi = Ainv * Di.drift;
      const arma::mat AdAj = Ainv * Dj.drift;
      ddAinv.push_back((AdAi * AdAj - Ainv * DD.drift + AdAj * AdAi) * Ainv);
      ddV.push_back(unvec(ddKinv[c] * vSigma + dKinv[i] * arma::vectorise(Dj.diffusion) +
                              dKinv[j] * arma::vectorise(Di.diffusion) +
                              Kinv * arma::vectorise(DD.diffusion),
                          n));
    }
  }
}

arma::mat driftAlgebra::solveLyapunov(const arma::mat& B) const {
  if (lyapunov.usable()) return lyapunov.solve(B);
  return unvec(Kinv * arma::vectorise(B), n);
}
