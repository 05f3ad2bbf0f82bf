/*
 * Carries out the matrix work of a time step and of conditioning on one state component for states
 * of dimension one or two, on raw column-major arrays with stack temporaries. The exported
 * functions size the outputs and pick the N = 1 or N = 2 template; whatever is not 1 is run as 2,
 * so callers must not pass a larger dimension. A step first gets ImE, q and Qdt, either in closed
 * form or from a series, and smallAverageTerms then builds on them. The state kernels overwrite m
 * and P in place.
 */
#include "smallStateKernels.h"

#include <initializer_list>

#include "OUprocess.h"
#include "../transition/stepMethod.h"

namespace {

// set_size is a call even where the size stands, which the outputs of a step mostly keep.
inline void keepSize(arma::mat& X, arma::uword r, arma::uword c) {
  // Contents survive when the size already matches; smallAverageTerms relies on this for a G that
  // a series step has filled.
  if (X.n_rows != r || X.n_cols != c) X.set_size(r, c);
}

// Column-major N x N products out = X Y and out = X Y', spelled out: the compiler inlines them
// where loops over N would stay calls.
inline void times(const double* X, const double* Y, double* out, int N) {
  // out must not overlap X or Y, since its entries are written while the inputs are still being
  // read.
  if (N == 1) {
    out[0] = X[0] * Y[0];
    return;
  }
  out[0] = X[0] * Y[0] + X[2] * Y[1];
  out[1] = X[1] * Y[0] + X[3] * Y[1];
  out[2] = X[0] * Y[2] + X[2] * Y[3];
  out[3] = X[1] * Y[2] + X[3] * Y[3];
}
inline void timesT(const double* X, const double* Y, double* out, int N) {
  if (N == 1) {
    out[0] = X[0] * Y[0];
    return;
  }
  out[0] = X[0] * Y[0] + X[2] * Y[2];
  out[1] = X[1] * Y[0] + X[3] * Y[2];
  out[2] = X[0] * Y[1] + X[2] * Y[3];
  out[3] = X[1] * Y[1] + X[3] * Y[3];
}

// out = E X E', as (E X) E'
template <int N>
inline void congruence(const double* E, const double* X, double* out) {
  double EX[N * N];
  times(E, X, EX, N);
  timesT(EX, E, out, N);
}

// For N = 1 with E = 0.5, Sigma = 2 and V = 3: ImE = 0.5, q = 2 - 0.5 = 1.5 and Qdt = 3 - 0.75 =
// 2.25.
template <int N>
void closedFormTerms(const double* E, const double* Sigma, const double* V, double* ImE,
                     double* q, double* Qdt) {
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) ImE[i + j * N] = (i == j ? 1.0 : 0.0) - E[i + j * N];
  double ESE[N * N];
  congruence<N>(E, Sigma, ESE);
  for (int e = 0; e < N * N; ++e) q[e] = Sigma[e] - ESE[e];
  double Q[N * N];
  congruence<N>(E, V, Q);
  for (int e = 0; e < N * N; ++e) Q[e] = V[e] - Q[e];
  // Averaging with the transpose makes Qdt exactly symmetric despite rounding.
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) Qdt[i + j * N] = 0.5 * (Q[i + j * N] + Q[j + i * N]);
}

template <int N>
void averageTerms(bool series, double dt, const double* Ainv, const double* Sigma, const double* E,
                  const double* ImE, const double* Qdt, double* AinvT, double* G, double* ImG,
                  double* GSigma, double* SigmaAinvT, double* Hv, double* Cv) {
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) AinvT[i + j * N] = Ainv[j + i * N];
  // G = Ainv (I - E) / dt; in a series step G is an input and must stay as it is.
  if (!series) {
    times(Ainv, ImE, G, N);
    for (int e = 0; e < N * N; ++e) G[e] /= dt;
  }
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) ImG[i + j * N] = (i == j ? 1.0 : 0.0) - G[i + j * N];
  times(G, Sigma, GSigma, N);
  times(Sigma, AinvT, SigmaAinvT, N);
  // Hv and Cv are not sized for a series step, so nothing may be written to them.
  if (series) return;
  double X[N * N], Y[N * N], Z[N * N];
  times(Ainv, ImG, X, N);
  times(X, Sigma, Y, N);  // Ainv (I - G) Sigma
  times(GSigma, AinvT, X, N);
  times(Qdt, AinvT, Z, N);
  for (int e = 0; e < N * N; ++e) Hv[e] = Y[e] - X[e] + Z[e] / dt;
  timesT(Sigma, G, X, N);
  timesT(GSigma, E, Y, N);
  for (int e = 0; e < N * N; ++e) Cv[e] = X[e] - Y[e];
}

// ImE = A G dt and q = vec(A Qdt + Qdt A') of a step whose moments came from a series.
template <int N>
void seriesStateTerms(const double* A, const double* G, const double* Qdt, double dt,
                      double* ImE, double* q) {
  // Rearranges G = Ainv (I - E) / dt, so that neither Ainv nor the difference I - E, which cancels
  // for small steps, is needed.
  times(A, G, ImE, N);
  for (int e = 0; e < N * N; ++e) ImE[e] *= dt;
  double AQ[N * N], QAt[N * N];
  times(A, Qdt, AQ, N);
  timesT(Qdt, A, QAt, N);
  for (int e = 0; e < N * N; ++e) q[e] = AQ[e] + QAt[e];
}

template <int N>
void advanceState(const double* E, const double* Qdt, double* m, double* P) {
  // m is both input and output, so the product is completed in Em before m changes.
  double Em[N];
  for (int i = 0; i < N; ++i) {
    double s = 0.0;
    for (int a = 0; a < N; ++a) s += E[i + a * N] * m[a];
    Em[i] = s;
  }
  for (int i = 0; i < N; ++i) m[i] = Em[i];
  double PEt[N * N], EPEt[N * N];
  timesT(P, E, PEt, N);
  times(E, PEt, EPEt, N);
  for (int e = 0; e < N * N; ++e) P[e] = EPEt[e] + Qdt[e];
}

template <int N>
void conditionState(double* m, double* P, int k, double v, double S) {
  // Column and row k are copied first because the update overwrites them. With P = [[2, 1], [1,
  // 2]], k = 0, v = 3 and S = 4, K = (0.5, 0.25), m grows by (1.5, 0.75) and P becomes [[1, 0.5],
  // [0.5, 1.75]].
  double K[N], Prow[N];
  for (int i = 0; i < N; ++i) {
    K[i] = P[i + k * N] / S;
    Prow[i] = P[k + i * N];
  }
  for (int i = 0; i < N; ++i) m[i] += K[i] * v;
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) P[i + j * N] -= K[i] * Prow[j];
}

}  // namespace

void smallClosedFormTerms(const arma::mat& E, const arma::mat& Sigma, const arma::mat& V,
                          arma::mat& ImE, arma::vec& q, arma::mat& Qdt) {
  const arma::uword n = E.n_rows;
  keepSize(ImE, n, n);
  keepSize(q, n * n, 1);
  keepSize(Qdt, n, n);
  if (n == 1) {
    closedFormTerms<1>(E.memptr(), Sigma.memptr(), V.memptr(), ImE.memptr(), q.memptr(),
                       Qdt.memptr());
  } else {
    closedFormTerms<2>(E.memptr(), Sigma.memptr(), V.memptr(), ImE.memptr(), q.memptr(),
                       Qdt.memptr());
  }
}

void smallSeriesTerms(stepTerms& t, const stepChoice& c, const arma::mat& A,
                      const arma::mat& Sigma, double dt) {
  const arma::uword n = A.n_rows;
  // The blocks are dereferenced only under the blocks method; when the small routine returns
  // false, the general one supplies all four moments instead.
  if (c.method != stepMethod::blocks ||
      !smallOneRateStep(*c.blocks, Sigma, dt, t.G, t.Qdt, t.Vavg, t.Cz)) {
    stepMoments moments = stepMomentsBy(c, A, Sigma, dt);
    t.G = std::move(moments.G);
    t.Qdt = std::move(moments.Qdt);
    t.Vavg = std::move(moments.Vavg);
    t.Cz = std::move(moments.Cz);
  }
  keepSize(t.ImE, n, n);
  keepSize(t.q, n * n, 1);
  const auto run = n == 1 ? seriesStateTerms<1> : seriesStateTerms<2>;
  run(A.memptr(), t.G.memptr(), t.Qdt.memptr(), dt, t.ImE.memptr(), t.q.memptr());
}

// Needs t.ImE and t.Qdt of the same step, and t.G as well when t.series() holds.
void smallAverageTerms(stepTerms& t, double dt, const arma::mat& Ainv, const arma::mat& Sigma,
                       const arma::mat& E) {
  const arma::uword n = E.n_rows;
  for (arma::mat* X : {&t.AinvT, &t.G, &t.ImG, &t.GSigma, &t.SigmaAinvT}) keepSize(*X, n, n);
  if (!t.series()) {
    keepSize(t.Hv, n * n, 1);
    keepSize(t.Cv, n * n, 1);
  }
  const auto run = n == 1 ? averageTerms<1> : averageTerms<2>;
  run(t.series(), dt, Ainv.memptr(), Sigma.memptr(), E.memptr(), t.ImE.memptr(), t.Qdt.memptr(),
      t.AinvT.memptr(), t.G.memptr(), t.ImG.memptr(), t.GSigma.memptr(), t.SigmaAinvT.memptr(),
      t.Hv.memptr(), t.Cv.memptr());
}

void smallAdvanceState(const arma::mat& E, const arma::mat& Qdt, arma::mat& m, arma::mat& P) {
  if (E.n_rows == 1) {
    advanceState<1>(E.memptr(), Qdt.memptr(), m.memptr(), P.memptr());
  } else {
    advanceState<2>(E.memptr(), Qdt.memptr(), m.memptr(), P.memptr());
  }
}

// S is the full innovation variance, noise included, and must not be zero; k must be below
// P.n_rows, as nothing here checks it.
void smallConditionState(arma::mat& m, arma::mat& P, arma::uword k, double v, double S) {
  const int kk = static_cast<int>(k);
  if (P.n_rows == 1) {
    conditionState<1>(m.memptr(), P.memptr(), kk, v, S);
  } else {
    conditionState<2>(m.memptr(), P.memptr(), kk, v, S);
  }
}
