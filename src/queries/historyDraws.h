// Smoothed histories at parameter vectors drawn from the normal approximation N(par, (-G)^-1)
// of the estimate, G the Hessian of the log-likelihood at par.
#ifndef VELMORA_QUERIES_HISTORYDRAWS_H
#define VELMORA_QUERIES_HISTORYDRAWS_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../driver/OUsuper.h"

struct historyDraws {
  // The histories of the last vector evaluated: par itself without draws, else the last draw
  // (what the entry point has always returned beside the draws)
  std::vector<std::vector<double>> times;
  std::vector<arma::mat> means, sds;
  // Per series a T_s x n x ndraws array (none when the model has no output times); a draw
  // whose pass failed leaves NaN where its series produced nothing.
  std::vector<arma::cube> drawMeans, drawSds;
  arma::mat pars;  // P x ndraws: the drawn vectors par + L z_d, L L' = (-G)^-1
};

// (-G)^-1 by the Cholesky-based inverse of its lower triangle; a matrix that is not positive
// definite falls back to the pseudo-inverse.
arma::mat covarianceOfEstimate(const arma::mat& logLikHessian);

// L with L L' = (-G)^-1, G the log-likelihood Hessian at params.
arma::mat drawFactor(const OUsuper& model, const arma::mat& params);

// The standard normals come from the host's generator one by one, draw after draw, component
// by component; the caller holds the generator's state.
historyDraws drawHistories(const OUsuper& model, const arma::mat& params, const arma::mat& factor,
                           unsigned ndraws);

#endif
