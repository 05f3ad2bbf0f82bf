// Smoothed state histories at the output times, at a parameter vector and at vectors drawn from
// the normal approximation N(par, (-G)^-1) of the estimate, G the Hessian of the log-likelihood.
#include <Rmath.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Interface.h"
#include "convert.h"

namespace {

Rcpp::List historyList(const std::vector<std::vector<double>>& times,
                       const std::vector<arma::mat>& means, const std::vector<arma::mat>& sds) {
  Rcpp::List timeList(times.size()), meanList(means.size()), sdList(sds.size());
  for (std::size_t s = 0; s < times.size(); ++s) timeList[s] = Rcpp::wrap(times[s]);
  for (std::size_t s = 0; s < means.size(); ++s) meanList[s] = Rcpp::wrap(means[s]);
  for (std::size_t s = 0; s < sds.size(); ++s) sdList[s] = Rcpp::wrap(sds[s]);
  Rcpp::List result;
  result["hist.time"] = timeList;
  result["hist.mean"] = meanList;
  result["hist.sd"] = sdList;
  return result;
}

// R's generator state is loaded for the draws and saved afterwards, also when a draw fails.
struct RngState {
  RngState() { GetRNGstate(); }
  ~RngState() { PutRNGstate(); }
  RngState(const RngState&) = delete;
  RngState& operator=(const RngState&) = delete;
};

// Histories of every draw: per series a T_s x n x ndraws array. A draw whose pass failed leaves
// NaN where its series produced nothing.
class DrawStore {
 public:
  // One array per series when the model smooths at all (the lists of histories are empty
  // otherwise).
  DrawStore(const std::vector<std::vector<double>>& times, bool hasOutputTimes,
            unsigned stateDim, unsigned ndraws) {
    const std::size_t nSeries = hasOutputTimes ? times.size() : 0;
    for (std::size_t s = 0; s < nSeries; ++s) {
      const arma::uword rows = times.at(s).size();
      const arma::uword cols = rows > 0 ? stateDim : 0;
      mMeans.emplace_back(rows, cols, ndraws, arma::fill::value(arma::datum::nan));
      mSds.emplace_back(rows, cols, ndraws, arma::fill::value(arma::datum::nan));
    }
  }

  void store(unsigned draw, const std::vector<arma::mat>& means,
             const std::vector<arma::mat>& sds) {
    for (std::size_t s = 0; s < mMeans.size(); ++s) {
      if (s < means.size() && arma::size(means[s]) == arma::size(mMeans[s].slice(draw)))
        mMeans[s].slice(draw) = means[s];
      if (s < sds.size() && arma::size(sds[s]) == arma::size(mSds[s].slice(draw)))
        mSds[s].slice(draw) = sds[s];
    }
  }

  Rcpp::List meanList() const { return asList(mMeans); }
  Rcpp::List sdList() const { return asList(mSds); }

 private:
  static Rcpp::List asList(const std::vector<arma::cube>& cubes) {
    Rcpp::List out(cubes.size());
    for (std::size_t s = 0; s < cubes.size(); ++s) out[s] = Rcpp::wrap(cubes[s]);
    return out;
  }

  std::vector<arma::cube> mMeans, mSds;
};

// Side of the drift: its specification has one row per element.
unsigned stateDimension(const OUsuper& model) {
  return static_cast<unsigned>(std::sqrt(static_cast<double>(model.paramSpace.driftSpec.n_rows)));
}

unsigned drawCount(SEXP ndrawsSexp) {
  const double value = Rcpp::as<double>(ndrawsSexp);
  if (!(value >= 0.0) || value > 4294967295.0)
    throw std::invalid_argument("ndraws must be a non-negative number");
  return static_cast<unsigned>(value);
}

// (-G)^-1 by the Cholesky-based inverse of its lower triangle; a matrix that is not positive
// definite falls back to the pseudo-inverse.
arma::mat covarianceOfEstimate(const arma::mat& logLikHessian) {
  const arma::mat information = -logLikHessian;
  try {
    return arma::inv_sympd(arma::symmatl(information));
  } catch (const std::runtime_error&) {
    return arma::pinv(information);
  }
}

}  // namespace

extern "C" {

SEXP quorlet__hist(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  std::vector<std::vector<double>> times;
  std::vector<arma::mat> means, sds;
  model->getHist(params, times, means, sds);
  return historyList(times, means, sds);
  VELMORA_END
}

SEXP quorlet__histrand(SEXP handleSexp, SEXP parSexp, SEXP ndrawsSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const unsigned ndraws = drawCount(ndrawsSexp);
  const unsigned nPar = params.n_rows;

  double logLik = 0.0;
  arma::mat score, logLikHessian;
  model->getHessian(logLik, score, logLikHessian, params, 0, nPar);
  const arma::mat factor = arma::chol(covarianceOfEstimate(logLikHessian), "lower");

  std::vector<std::vector<double>> times;
  std::vector<arma::mat> means, sds;
  model->getHist(params, times, means, sds);
  DrawStore draws(times, model->hasOutputTimes, stateDimension(*model), ndraws);
  {
    RngState rng;
    arma::mat z(nPar, 1);
    for (unsigned d = 0; d < ndraws; ++d) {
      for (unsigned k = 0; k < nPar; ++k) z(k, 0) = norm_rand();
      model->getHist(params + factor * z, times, means, sds);
      draws.store(d, means, sds);
    }
  }
  Rcpp::List result = historyList(times, means, sds);
  result["hist.mean.draws"] = draws.meanList();
  result["hist.sd.draws"] = draws.sdList();
  return result;
  VELMORA_END
}
}
