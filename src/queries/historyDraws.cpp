/*
 * Draws parameter vectors around an estimate and runs one smoothing pass for each. drawFactor
 * turns the Hessian at the estimate into a lower-triangular factor, and drawHistories uses such a
 * factor to turn independent normals into correlated shifts. Each pass overwrites the same two
 * work vectors, and storeDraw copies them into the slice of the current draw.
 */
#include "historyDraws.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "../common/Host.h"

namespace {

// Columns of a history: the side of the drift (its specification has one row per element),
// plus the q random coefficients of each series (which follow its state).
unsigned stateDimension(const OUsuper& model) {
  const unsigned d =
      static_cast<unsigned>(std::sqrt(static_cast<double>(model.paramSpace.driftSpec.n_rows)));
  return d + model.paramSpace.levelRows;
}

// The arrays of every draw, NaN until a draw stores its histories.
void allocateDraws(historyDraws& out, bool hasOutputTimes, unsigned stateDim, unsigned ndraws) {
  const std::size_t nSeries = hasOutputTimes ? out.times.size() : 0;
  for (std::size_t s = 0; s < nSeries; ++s) {
    const arma::uword rows = out.times.at(s).size();
    // A series without output times gets 0 x 0 slices, the size of a default matrix.
    const arma::uword cols = rows > 0 ? stateDim : 0;
    out.drawMeans.emplace_back(rows, cols, ndraws, arma::fill::value(arma::datum::nan));
    out.drawSds.emplace_back(rows, cols, ndraws, arma::fill::value(arma::datum::nan));
  }
}

void storeDraw(historyDraws& out, unsigned draw, const std::vector<arma::mat>& means,
               const std::vector<arma::mat>& sds) {
  for (std::size_t s = 0; s < out.drawMeans.size(); ++s) {
    // A missing or differently sized result is skipped, so the slice keeps its NaN and the
    // assignment cannot raise a size error.
    if (s < means.size() && arma::size(means[s]) == arma::size(out.drawMeans[s].slice(draw)))
      out.drawMeans[s].slice(draw) = means[s];
    if (s < sds.size() && arma::size(sds[s]) == arma::size(out.drawSds[s].slice(draw)))
      out.drawSds[s].slice(draw) = sds[s];
  }
}

// The smoothed histories of one pass at params.
void history(const OUsuper& model, const arma::mat& params, std::vector<arma::mat>& means,
             std::vector<arma::mat>& sds) {
  passResult r = model.pass(params, passRequest{});
  reportIfFailed(r);
  means = std::move(r.means);
  sds = std::move(r.sds);
}

}  // namespace

arma::mat covarianceOfEstimate(const arma::mat& logLikHessian) {
  const arma::mat information = -logLikHessian;
  try {
    // Mirroring the lower triangle removes small asymmetries first. A Hessian of -4 gives
    // information 4 and variance 0.25.
    return arma::inv_sympd(arma::symmatl(information));
  } catch (const std::runtime_error&) {
    return arma::pinv(information);
  }
}

arma::mat drawFactor(const OUsuper& model, const arma::mat& params) {
  const passResult r = model.pass(params, passRequest{0, params.n_rows, false, true});
  reportIfFailed(r);
  // The factor must be the lower one, since factor * z has covariance L L'. chol raises an error
  // if the covariance is not positive definite.
  return arma::chol(covarianceOfEstimate(r.hessian), "lower");
}

historyDraws drawHistories(const OUsuper& model, const arma::mat& params, const arma::mat& factor,
                           unsigned ndraws) {
  const unsigned nPar = params.n_rows;
  historyDraws out;
  // This pass at params itself supplies the returned histories when ndraws is 0.
  history(model, params, out.means, out.sds);
  out.times = model.outputTimes();
  allocateDraws(out, model.hasOutputTimes, stateDimension(model), ndraws);
  out.pars.set_size(nPar, ndraws);
  // Declared outside the loop so that the last draw's histories are still there for the swap at
  // the end.
  std::vector<arma::mat> means, sds;
  arma::mat z(nPar, 1);
  for (unsigned d = 0; d < ndraws; ++d) {
    for (unsigned k = 0; k < nPar; ++k) z(k, 0) = velmora::host::normRand();
    out.pars.col(d) = params + factor * z;
    history(model, out.pars.col(d), means, sds);
    storeDraw(out, d, means, sds);
  }
  if (ndraws > 0) {
    out.means.swap(means);
    out.sds.swap(sds);
  }
  return out;
}
