// Short time steps. When |A| dt is small the closed forms of a step (G = Ainv (I - E) / dt, the
// moments through Kinv) subtract nearly equal numbers, and their parameter derivatives divide by
// powers of A, which overflow as A goes to 0. There the step quantities come from their power
// series in dt, and their first and second parameter derivatives from the same series
// differentiated term by term in A and Sigma.
#ifndef VELMORA_FILTER_STEPSERIES_H
#define VELMORA_FILTER_STEPSERIES_H

#include "../common/MatrixLib.h"

// G, Qdt, Vavg and Cz of one step on a carrier M: a plain matrix (the values, or one of their
// first or second parameter derivatives) or a jet (stepJet.h: the values with their derivatives).
template <class M>
struct momentsOf {
  M G, Qdt, Vavg, Cz;
};
using stepMoments = momentsOf<arma::mat>;

// Terms after the first that the series of the values need for a step of length dt, given |A|
// (the norm the exponential uses); 0 when |A| dt is large enough for the closed forms. The
// derivatives add the terms they need themselves.
int shortStepTerms(double normA, double dt);

// The series themselves:
//   G = sum_k (-A dt)^k / (k+1)!
//   Q_0 = C_0 = Sigma, Q_k = -(A Q_(k-1) + Q_(k-1) A'), C_k = Q_k - C_(k-1) A',
//   Qdt = sum Q_k dt^(k+1)/(k+1)!, Cz = sum C_k dt^(k+1)/(k+2)!,
//   Vavg = sum (C_k + C_k') dt^(k+1)/(k+3)!
// (Taylor coefficients of Q' = Sigma - A Q - Q A', C' = Q - C A', M' = C + C', all 0 at 0, with
// Qdt = Q(dt), Cz = C(dt) / dt, Vavg = M(dt) / dt^2).
// One routine for every carrier (instantiated for plain matrices and jets); stateOnly: Qdt
// alone (a step that keeps no average needs nothing else), the others empty.
template <class M>
momentsOf<M> seriesOn(const M& A, const M& Sigma, double dt, int terms, bool stateOnly = false);
inline stepMoments stepSeries(const arma::mat& A, const arma::mat& Sigma, double dt, int terms) {
  return seriesOn(A, Sigma, dt, terms);
}

// Their derivative along one parameter with drift derivative dA and diffusion derivative dSigma.
// stateOnly: where the drift moves, G, Vavg and Cz may be left empty (a step without average).
stepMoments stepSeriesD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                        const arma::mat& dA, const arma::mat& dSigma, bool stateOnly = false);

// Their second derivative for a pair (i, j): the first derivatives of A and Sigma along i and j,
// and the second derivatives ddA, ddSigma of the pair.
stepMoments stepSeriesDD(const arma::mat& A, const arma::mat& Sigma, double dt, int terms,
                         const arma::mat& dAi, const arma::mat& dSigmai, const arma::mat& dAj,
                         const arma::mat& dSigmaj, const arma::mat& ddA,
                         const arma::mat& ddSigma, bool stateOnly = false);

#endif
