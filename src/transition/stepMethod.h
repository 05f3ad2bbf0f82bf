// How a time step gets its moments (G, Qdt, Vavg, Cz and their parameter derivatives): from the
// closed forms through the inverses of the drift and of its Kronecker sum, from the power series
// of a short step, or, where those inverses do not exist or would cost digits, from the doubling
// of a short step (stepDoubling.h), or, for a drift with a block of walks and trends beside an
// invertible one, from the blocks' closed forms (stepBlocks.h). The choice is made per step, here
// alone.
#ifndef VELMORA_FILTER_STEPMETHOD_H
#define VELMORA_FILTER_STEPMETHOD_H

#include "../common/MatrixLib.h"
#include "stepBlocks.h"
#include "stepSeries.h"

enum class stepMethod { closedForm, powerSeries, doubling, blocks };

struct stepChoice {
  stepMethod method;
  int seriesTerms;                      // powerSeries: terms after the first; else 0
  const driftBlocks* blocks = nullptr;  // blocks: the drift's structure
};

// The inverses of A and of K = kron(A, I) + kron(I, A) into Ainv and Kinv, and the slowest rate
// they resolve, 1 / max(|Ainv|, |Kinv|) (infinity norms), a lower bound for the smallest
// |eigenvalue| of A and of K up to a factor of the dimension. required (a stationary start needs
// the inverses): a singular matrix raises the matrix library's error. Otherwise a drift without
// usable inverses gets zeros and the rate 0, and its steps are never closed forms.
double driftInverses(const arma::mat& A, const arma::mat& K, bool required, arma::mat& Ainv,
                     arma::mat& Kinv);

// normA: |A| as the exponential takes it; slowRate: from driftInverses; blocks: the drift's
// structure, when known (a drift of walks alone takes their exact series).
stepChoice chooseStep(double normA, double slowRate, double dt,
                      const driftBlocks* blocks = nullptr);

// The moments of a step and their derivatives by a series or a doubling choice; stateOnly: a
// series may leave G, Vavg and Cz of a derivative empty (a step that keeps no average).
stepMoments stepMomentsBy(const stepChoice& c, const arma::mat& A, const arma::mat& Sigma,
                          double dt);
stepMoments stepMomentsDBy(const stepChoice& c, const arma::mat& A, const arma::mat& Sigma,
                           double dt, const arma::mat& dA, const arma::mat& dSigma,
                           bool stateOnly = false);
stepMoments stepMomentsDDBy(const stepChoice& c, const arma::mat& A, const arma::mat& Sigma,
                            double dt, const arma::mat& dAi, const arma::mat& dSigmai,
                            const arma::mat& dAj, const arma::mat& dSigmaj, const arma::mat& ddA,
                            const arma::mat& ddSigma, bool stateOnly = false);

#endif
