// The closed forms of a step through the inverses of the drift and of its Kronecker sum, read
// backwards; the dispatch of a length's reverse pass by its method.
#include <cmath>

#include "../common/MatrixOps.h"
#include "../matexp/MatrixExp.h"
#include "stepAdjoint.h"

using velmora::unvec;

// y = Kinv b with dKinv = -Kinv dK Kinv and dK vec(V) = vec(dA V + V dA'):
// <ybar, dKinv b> = -<Lam Y' + Lam' Y, dA>, Lam = unvec(Kinv' ybar), Y = unvec(Kinv b).
// Returns Lam, the adjoint of b.
arma::mat kinvAdjoint(const arma::mat& Kinv, const arma::vec& ybar, const arma::vec& b,
                      arma::uword n, arma::mat& Abar) {
  const arma::mat Lam = unvec(Kinv.t() * ybar, n);
  const arma::mat Y = unvec(Kinv * b, n);
  Abar -= Lam * Y.t() + Lam.t() * Y;
  return Lam;
}

// dE = L(-A dt, -dA dt), whose adjoint is the Frechet derivative at -A' dt:
// <Ebar, dE> = <L(-A' dt, -Ebar dt), dA>.
void transitionBackward(const arma::mat& Eb, const arma::mat& A, double dt, baseAdjoints& base) {
  // Where the basis is well conditioned the Daleckii-Krein sum costs a fraction of the
  // exponential of size 2n, which would otherwise dominate the whole backward pass.
  const eigenFrechet& dual = base.transposed;
  if (dual.usable() && std::isfinite(dt) && Eb.is_finite()) {
    base.A += dual.first(-dt, dual.toBasis(Eb));
    return;
  }
  const arma::uword n = A.n_rows;
  arma::mat M(2 * n, 2 * n, arma::fill::zeros);
  M.submat(0, 0, n - 1, n - 1) = A.t();
  M.submat(n, n, 2 * n - 1, 2 * n - 1) = A.t();
  M.submat(0, n, n - 1, 2 * n - 1) = Eb;
  const arma::mat expM = MatrixExp(M)(-dt);
  base.A += expM.submat(0, n, n - 1, 2 * n - 1);
}

// Transposes the first-derivative step formulas of the forward time step:
//   dG = (dAinv (I - E) - Ainv dE) / dt,  dq = F vec(dSigma) - vec(dE Sigma E' + E Sigma dE'),
//   dQdt = unvec(dKinv q + Kinv dq),  dY = unvec(dKinv Hv + Kinv vec(dH)) / dt,
//   dVavg = dY + dY',  dCz = unvec(dKinv Cv + Kinv vec(dCm)),
// with dH and dCm the derivatives of the matrices inside Hv and Cv.
void lengthBackward(const lengthRecord& L, const momentBars& in, const arma::mat& A,
                    const arma::mat& Sigma, const arma::mat& Ainv, const arma::mat& Kinv,
                    baseAdjoints& base, stepAdjointWork& work) {
  if (L.method == stepMethod::doubling) {
    doublingBackward(L.dt, in, A, Sigma, base, work);
    transitionBackward(in.E, A, L.dt, base);
    return;
  }
  if (L.method == stepMethod::powerSeries) {
    seriesBackward(L.dt, L.seriesTerms, in, A, Sigma, base, work);
    transitionBackward(in.E, A, L.dt, base);
    return;
  }
  const arma::uword n = A.n_rows;
  const double dt = L.dt;
  const arma::mat& G = L.G;
  const arma::mat& E = L.E;
  arma::mat Gb = in.G, Eb = in.E, Qb = in.Qdt;
  if (!L.hasAverage) {
    // only steps without their average used this length: E and Qdt alone
    const arma::mat B = kinvAdjoint(Kinv, arma::vectorise(Qb), L.q, n, base.A);
    base.diffusion += B - E.t() * B * E;
    Eb -= B * E * Sigma.t() + B.t() * E * Sigma;
    transitionBackward(Eb, A, dt, base);
    return;
  }
  const arma::mat ImG = arma::eye(n, n) - G;
  const arma::mat GSigma = G * Sigma;

  // dCz
  const arma::mat Cb = kinvAdjoint(Kinv, arma::vectorise(in.Cz), L.Cv, n, base.A);
  base.diffusion += Cb * G - G.t() * Cb * E;
  Gb += Cb.t() * Sigma - Cb * E * Sigma.t();
  Eb -= Cb.t() * GSigma;

  // dVavg
  const arma::mat Yb = (in.Vavg + in.Vavg.t()) / dt;
  const arma::mat Hb = kinvAdjoint(Kinv, arma::vectorise(Yb), L.Hv, n, base.A);
  base.Ainv += Hb * (ImG * Sigma).t() - Hb.t() * GSigma + Hb.t() * L.Qdt / dt;
  Gb -= Ainv.t() * Hb * Sigma.t() + Hb * Ainv * Sigma.t();
  base.diffusion += (Ainv * ImG).t() * Hb - G.t() * Hb * Ainv;
  Qb += Hb * Ainv / dt;

  // dQdt
  const arma::mat B = kinvAdjoint(Kinv, arma::vectorise(Qb), L.q, n, base.A);
  // F' vec(B) = vec(B - E' B E), F = I - kron(E, E)
  base.diffusion += B - E.t() * B * E;
  Eb -= B * E * Sigma.t() + B.t() * E * Sigma;

  // dG
  base.Ainv += Gb * L.ImE.t() / dt;
  Eb -= Ainv.t() * Gb / dt;

  transitionBackward(Eb, A, dt, base);
}
