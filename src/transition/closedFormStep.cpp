// The closed forms of a step through the inverses of the drift and of its Kronecker sum, forward
// and read backwards; the dispatch of a length's reverse pass by its method.
#include "closedFormStep.h"

#include <cmath>
#include <utility>

#include "../common/MatrixOps.h"
#include "../matexp/MatrixExp.h"
#include "fixedMatrix.h"
#include "stepAdjoint.h"
#include "stepBlocks.h"
#include "stepDoubling.h"
#include "stepJet.h"

using velmora::unvec;

namespace {

// Inputs as the carrier M takes them, results into the step's terms.
template <class M>
struct on {
  static const arma::mat& load(const arma::mat& X) { return X; }
  static const arma::mat& loadOperator(const arma::mat& K) { return K; }
  // an adjoint added to in place, then settled where it lives
  static arma::mat& accumulate(arma::mat& X) { return X; }
  static void settle(arma::mat&, const arma::mat&) {}
  template <class X>
  static void store(arma::mat& out, X&& v) {
    out = std::forward<X>(v);
  }
  template <class X>
  static void storeVec(arma::vec& out, const X& v) {
    out = arma::vectorise(v);
  }
  static const arma::vec& loadVec(const arma::vec& x) { return x; }
};

// vec and unvec on a carrier (the plain one keeps vectors as columns)
inline arma::vec vecOf(const arma::mat& X) { return arma::vectorise(X); }
inline arma::mat unvecAs(const arma::mat& like, const arma::mat& v) {
  return unvec(v, like.n_rows);
}
template <int N>
fixedMatrix<N * N, 1> vecOf(const fixedMatrix<N>& X) {
  return fixedMatrix<N * N, 1>::of(X.a);
}
template <int N>
fixedMatrix<N> unvecAs(const fixedMatrix<N>&, const fixedMatrix<N * N, 1>& v) {
  return fixedMatrix<N>::of(v.a);
}

template <int N>
struct on<fixedMatrix<N>> {
  static fixedMatrix<N> load(const arma::mat& X) { return fixedMatrix<N>::of(X); }
  static void store(arma::mat& out, const fixedMatrix<N>& v) { v.into(out); }
  static void storeVec(arma::vec& out, const fixedMatrix<N>& v) {
    if (out.n_elem != N * N) out.set_size(N * N);
    v.into(out.memptr());
  }
  static fixedMatrix<N * N, 1> loadVec(const arma::vec& x) {
    return fixedMatrix<N * N, 1>::of(x.memptr());
  }
  static fixedMatrix<N * N> loadOperator(const arma::mat& K) { return fixedMatrix<N * N>::of(K); }
  static fixedMatrix<N> accumulate(const arma::mat& X) { return fixedMatrix<N>::of(X); }
  static void settle(arma::mat& X, const fixedMatrix<N>& v) { v.into(X); }
};

template <class M>
void stateTermsOn(stepTerms& t, double dt, const stepChoice& c, const arma::mat& A,
                  const arma::mat& Sigma, const arma::mat& E, const arma::mat& V) {
  using io = on<M>;
  decltype(auto) S = io::load(Sigma);
  if (!t.series()) {
    decltype(auto) e = io::load(E);
    decltype(auto) v = io::load(V);
    io::store(t.ImE, identityLike(e) - e);
    io::storeVec(t.q, S - e * S * transpose(e));
    const M Q = v - e * v * transpose(e);
    io::store(t.Qdt, (Q + transpose(Q)) * 0.5);
    return;
  }
  decltype(auto) a = io::load(A);
  if (c.method != stepMethod::blocks) {
    momentsOf<M> m = c.method == stepMethod::doubling ? doublingOn(a, S, dt)
                                                       : seriesOn(a, S, dt, c.seriesTerms);
    io::store(t.G, std::move(m.G));
    io::store(t.Qdt, std::move(m.Qdt));
    io::store(t.Vavg, std::move(m.Vavg));
    io::store(t.Cz, std::move(m.Cz));
  } else if (!smallOneRateStep(*c.blocks, Sigma, dt, t.G, t.Qdt, t.Vavg, t.Cz)) {
    stepMoments m = stepBlocks(*c.blocks, A, Sigma, dt);
    t.G = std::move(m.G);
    t.Qdt = std::move(m.Qdt);
    t.Vavg = std::move(m.Vavg);
    t.Cz = std::move(m.Cz);
  }
  decltype(auto) G = io::load(t.G);
  decltype(auto) Qdt = io::load(t.Qdt);
  io::store(t.ImE, a * G * dt);
  io::storeVec(t.q, a * Qdt + Qdt * transpose(a));
}

template <class M>
void averageOn(stepTerms& t, double dt, const arma::mat& Ainv, const arma::mat& Sigma,
               const arma::mat& E) {
  using io = on<M>;
  decltype(auto) ainv = io::load(Ainv);
  decltype(auto) S = io::load(Sigma);
  M AinvT = transpose(ainv);
  if (!t.series()) io::store(t.G, ainv * io::load(t.ImE) / dt);
  decltype(auto) G = io::load(t.G);
  M ImG = identityLike(G) - G;
  M GSigma = G * S;
  io::store(t.SigmaAinvT, S * AinvT);
  if (!t.series()) {
    // Hv and Cv serve the closed forms alone (the others give Vavg and Cz and their derivatives)
    io::storeVec(t.Hv, ainv * ImG * S - GSigma * AinvT + io::load(t.Qdt) * AinvT / dt);
    io::storeVec(t.Cv, S * transpose(G) - GSigma * transpose(io::load(E)));
  }
  io::store(t.AinvT, std::move(AinvT));
  io::store(t.ImG, std::move(ImG));
  io::store(t.GSigma, std::move(GSigma));
}

}  // namespace

void stepStateTerms(stepTerms& t, double dt, const stepChoice& choice, const arma::mat& A,
                    const arma::mat& Sigma, const arma::mat& E, const arma::mat& V) {
  const bool fixed = onFixedSize(A.n_rows, [&](auto size) {
    stateTermsOn<fixedMatrix<decltype(size)::value>>(t, dt, choice, A, Sigma, E, V);
  });
  if (!fixed) stateTermsOn<arma::mat>(t, dt, choice, A, Sigma, E, V);
}

void stepAverageProducts(stepTerms& t, double dt, const arma::mat& Ainv, const arma::mat& Sigma,
                         const arma::mat& E) {
  const bool fixed = onFixedSize(E.n_rows, [&](auto size) {
    averageOn<fixedMatrix<decltype(size)::value>>(t, dt, Ainv, Sigma, E);
  });
  if (!fixed) averageOn<arma::mat>(t, dt, Ainv, Sigma, E);
}

namespace {

// y = Kinv b with dKinv = -Kinv dK Kinv and dK vec(V) = vec(dA V + V dA'):
// <ybar, dKinv b> = -<Lam Y' + Lam' Y, dA>, Lam = unvec(Kinv' ybar), Y = unvec(Kinv b).
// Returns Lam, the adjoint of b.
template <class M, class K, class V>
M kinvAdjointOn(const K& Kinv, const M& ybar, const V& b, M& Abar) {
  const M Lam = unvecAs(ybar, transpose(Kinv) * vecOf(ybar));
  const M Y = unvecAs(ybar, Kinv * b);
  Abar -= Lam * transpose(Y) + transpose(Lam) * Y;
  return Lam;
}

// The closed forms' reverse pass: the first-derivative formulas of the forward step transposed,
//   dG = (dAinv (I - E) - Ainv dE) / dt,  dq = F vec(dSigma) - vec(dE Sigma E' + E Sigma dE'),
//   dQdt = unvec(dKinv q + Kinv dq),  dY = unvec(dKinv Hv + Kinv vec(dH)) / dt,
//   dVavg = dY + dY',  dCz = unvec(dKinv Cv + Kinv vec(dCm)),
// with dH and dCm the derivatives of the matrices inside Hv and Cv. The adjoint of E into Ebar.
template <class M>
void closedFormBackwardOn(const lengthRecord& L, const momentBars& in, const arma::mat& Sigma_,
                          const arma::mat& Ainv_, const arma::mat& Kinv_, baseAdjoints& base,
                          arma::mat& Ebar) {
  using io = on<M>;
  const double dt = L.dt;
  decltype(auto) Kinv = io::loadOperator(Kinv_);
  decltype(auto) Sigma = io::load(Sigma_);
  decltype(auto) E = io::load(L.E);
  decltype(auto) Ab = io::accumulate(base.A);
  decltype(auto) Db = io::accumulate(base.diffusion);
  decltype(auto) Ib = io::accumulate(base.Ainv);
  M Eb = io::load(in.E), Qb = io::load(in.Qdt);
  if (L.hasAverage) {
    decltype(auto) G = io::load(L.G);
    decltype(auto) Ainv = io::load(Ainv_);
    M Gb = io::load(in.G);
    const M ImG = identityLike(G) - G;
    const M GSigma = G * Sigma;
    // dCz
    const M Cb = kinvAdjointOn(Kinv, io::load(in.Cz), io::loadVec(L.Cv), Ab);
    Db += Cb * G - transpose(G) * Cb * E;
    Gb += transpose(Cb) * Sigma - Cb * E * transpose(Sigma);
    Eb -= transpose(Cb) * GSigma;
    // dVavg
    decltype(auto) Vb = io::load(in.Vavg);
    const M Hb = kinvAdjointOn(Kinv, M((Vb + transpose(Vb)) / dt), io::loadVec(L.Hv), Ab);
    Ib += Hb * transpose(M(ImG * Sigma)) - transpose(Hb) * GSigma +
          transpose(Hb) * io::load(L.Qdt) / dt;
    Gb -= transpose(Ainv) * Hb * transpose(Sigma) + Hb * Ainv * transpose(Sigma);
    Db += transpose(M(Ainv * ImG)) * Hb - transpose(G) * Hb * Ainv;
    Qb += Hb * Ainv / dt;
    // dG
    Ib += Gb * transpose(io::load(L.ImE)) / dt;
    Eb -= transpose(Ainv) * Gb / dt;
  }
  // dQdt (all a step without its average used of this length, with E); F' vec(B) =
  // vec(B - E' B E), F = I - kron(E, E)
  const M B = kinvAdjointOn(Kinv, Qb, io::loadVec(L.q), Ab);
  Db += B - transpose(E) * B * E;
  Eb -= B * E * transpose(Sigma) + transpose(B) * E * Sigma;
  io::settle(base.A, Ab);
  io::settle(base.diffusion, Db);
  io::settle(base.Ainv, Ib);
  io::store(Ebar, std::move(Eb));
}

}  // namespace

arma::mat kinvAdjoint(const arma::mat& Kinv, const arma::vec& ybar, const arma::vec& b,
                      arma::uword n, arma::mat& Abar) {
  return kinvAdjointOn(Kinv, arma::mat(unvec(ybar, n)), b, Abar);
}

// dE = L(-A dt, -dA dt), whose adjoint is the Frechet derivative at -A' dt:
// <Ebar, dE> = <L(-A' dt, -Ebar dt), dA>.
void transitionBackward(const arma::mat& Eb, const arma::mat& A, double dt, baseAdjoints& base) {
  // Where the basis is well conditioned the Daleckii-Krein sum costs a fraction of the
  // exponential of size 2n, which would otherwise dominate the whole backward pass.
  const eigenFrechet& dual = base.transposed;
  if (dual.usable() && std::isfinite(dt) && Eb.is_finite()) {
    dual.addFirst(-dt, Eb, base.A);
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
  arma::mat Eb;
  const bool fixed = onFixedSize(A.n_rows, [&](auto size) {
    closedFormBackwardOn<fixedMatrix<decltype(size)::value>>(L, in, Sigma, Ainv, Kinv, base, Eb);
  });
  if (!fixed) closedFormBackwardOn<arma::mat>(L, in, Sigma, Ainv, Kinv, base, Eb);
  transitionBackward(Eb, A, L.dt, base);
}
