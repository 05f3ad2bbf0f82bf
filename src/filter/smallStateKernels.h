// The filter's per-step algebra for one or two state components on plain doubles. At these sizes
// the matrix library's bookkeeping (headers, size checks, expression temporaries) costs more than
// the arithmetic itself. Every kernel performs the operations of the matrix expression it stands
// for in the same order, so both agree to rounding.
#ifndef VELMORA_FILTER_SMALLSTATEKERNELS_H
#define VELMORA_FILTER_SMALLSTATEKERNELS_H

#include "../common/MatrixLib.h"

struct stepTerms;
struct stepChoice;

inline bool hasSmallState(arma::uword n) { return n == 1 || n == 2; }

// The closed-form terms of a step of transition E that every step needs, with Sigma the diffusion
// and V the stationary covariance: ImE = I - E, q = vec(Sigma - E Sigma E') and
// Qdt = sym(V - E V E'). All inputs n x n with hasSmallState(n).
void smallClosedFormTerms(const arma::mat& E, const arma::mat& Sigma, const arma::mat& V,
                          arma::mat& ImE, arma::vec& q, arma::mat& Qdt);

// The terms of a step by the series, the doubling or the drift's blocks (c): G, Qdt, Vavg and Cz
// from them (a walk beside one rate in place), ImE = A G dt without the cancellation of I - E, and
// q = vec(A Qdt + Qdt A').
void smallSeriesTerms(stepTerms& t, const stepChoice& c, const arma::mat& A,
                      const arma::mat& Sigma, double dt);

// The products of a step's interval average from its terms ImE and Qdt (and G, from the series of
// a short step): Ainv', G = Ainv (I - E) / dt, I - G, G Sigma, Sigma Ainv', and for the closed
// forms Hv = vec(Ainv (I - G) Sigma - G Sigma Ainv' + Qdt Ainv' / dt) and
// Cv = vec(Sigma G' - G Sigma E'). The Lyapunov solves that follow stay with the caller.
void smallAverageTerms(stepTerms& t, double dt, const arma::mat& Ainv, const arma::mat& Sigma,
                       const arma::mat& E);

// m <- E m, P <- E (P E') + Qdt: the state's own moments over a step.
void smallAdvanceState(const arma::mat& E, const arma::mat& Qdt, arma::mat& m, arma::mat& P);

// The instant update of component k without kept intervals: m += K v, P -= K P(k, .) with
// K = P(., k) / S.
void smallConditionState(arma::mat& m, arma::mat& P, arma::uword k, double v, double S);

#endif
