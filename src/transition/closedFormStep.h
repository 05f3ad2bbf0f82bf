// The terms of a step of length dt (stepTerms.h) by its method: the state's (I - E, q, Qdt) and
// the products its interval average needs, on fixed-size matrices for one and two components
// (fixedMatrix.h) and on plain ones otherwise, from one routine each. The closed forms:
//   I - E,  q = vec(Sigma - E Sigma E'),  Qdt = sym(V - E V E')  (V the stationary covariance),
//   G = Ainv (I - E) / dt,  Vavg = Y + Y' with A Y + Y A' = unvec(Hv) / dt,  A Cz + Cz A' = unvec(Cv),
//   Hv = vec(Ainv (I - G) Sigma - G Sigma Ainv' + Qdt Ainv' / dt),  Cv = vec(Sigma G' - G Sigma E');
// a series, doubling or blocks step gives G, Qdt, Vavg and Cz itself, with I - E = A G dt (no
// cancellation) and q = vec(A Qdt + Qdt A').
#ifndef VELMORA_TRANSITION_CLOSEDFORMSTEP_H
#define VELMORA_TRANSITION_CLOSEDFORMSTEP_H

#include "../common/MatrixLib.h"
#include "../common/MatrixOps.h"
#include "stepTerms.h"

// ImE, q and Qdt (and G, Vavg, Cz of a step that is no closed form) of choice's method.
void stepStateTerms(stepTerms& t, double dt, const stepChoice& choice, const arma::mat& A,
                    const arma::mat& Sigma, const arma::mat& E, const arma::mat& V);

// Ainv', G (closed forms), I - G, G Sigma, Sigma Ainv' and, for the closed forms, Hv and Cv.
void stepAverageProducts(stepTerms& t, double dt, const arma::mat& Ainv, const arma::mat& Sigma,
                         const arma::mat& E);

// The terms that only an interval average needs; solver.solveLyapunov(B) solves A X + X A' = B.
template <class Solver>
void averageStepTerms(stepTerms& t, double dt, const arma::mat& Ainv, const Solver& solver,
                      const arma::mat& Sigma, const arma::mat& E) {
  stepAverageProducts(t, dt, Ainv, Sigma, E);
  if (!t.series()) {
    const arma::uword n = E.n_rows;
    t.Y = solver.solveLyapunov(velmora::unvec(t.Hv, n)) / dt;
    t.Vavg = t.Y + t.Y.t();
    t.Cz = solver.solveLyapunov(velmora::unvec(t.Cv, n));
  }
  t.hasAverage = true;
}

// Every term of a step of length dt; those of the average only when withAverage.
template <class Solver>
void computeStepTerms(stepTerms& t, double dt, const arma::mat& A, const stepChoice& choice,
                      const arma::mat& Ainv, const Solver& solver, const arma::mat& Sigma,
                      const arma::mat& E, const arma::mat& V, bool withAverage) {
  t.method = choice.method;
  t.seriesTerms = choice.seriesTerms;
  t.hasAverage = false;
  stepStateTerms(t, dt, choice, A, Sigma, E, V);
  if (withAverage) averageStepTerms(t, dt, Ainv, solver, Sigma, E);
}

#endif
