// Smoothed state histories at the output times, at a parameter vector and at vectors drawn from
// the normal approximation of the estimate (src/queries/historyDraws), with the drawn vectors.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "../queries/historyDraws.h"
#include "Interface.h"
#include "convert.h"

namespace {

// Packs per-series times, means and standard deviations into R lists, one entry per series. Both
// entry points return the same three elements through this function: one fills them from a single
// pass at the given parameters, the other from drawHistories, then appends the drawn cubes and
// parameter vectors.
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

Rcpp::List cubeList(const std::vector<arma::cube>& cubes) {
  Rcpp::List out(cubes.size());
  for (std::size_t s = 0; s < cubes.size(); ++s) out[s] = Rcpp::wrap(cubes[s]);
  return out;
}

unsigned drawCount(SEXP ndrawsSexp) {
  const double value = Rcpp::as<double>(ndrawsSexp);
  // Written as a negated comparison so that NaN fails it too. The upper bound is the largest
  // 32-bit unsigned value, which keeps the cast below in range; the cast drops fractions, so 2.7
  // gives 2 draws.
  if (!(value >= 0.0) || value > 4294967295.0)
    throw std::invalid_argument("ndraws must be a non-negative number");
  return static_cast<unsigned>(value);
}

}  // namespace

extern "C" {

SEXP quorlet__hist(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const passResult r = model->pass(params, passRequest{});
  reportIfFailed(r);
  return historyList(model->outputTimes(), r.means, r.sds);
  VELMORA_END
}

SEXP quorlet__histrand(SEXP handleSexp, SEXP parSexp, SEXP ndrawsSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const unsigned ndraws = drawCount(ndrawsSexp);
  // The factor is computed before the generator state is loaded, so a failure here leaves R's
  // random stream as it was.
  const arma::mat factor = drawFactor(*model, params);
  historyDraws res;
  {
    // The inner block ends rng's life right after the draws, so the state is written back before
    // the result lists are allocated.
    RngState rng;
    res = drawHistories(*model, params, factor, ndraws);
  }
  Rcpp::List result = historyList(res.times, res.means, res.sds);
  result["hist.mean.draws"] = cubeList(res.drawMeans);
  result["hist.sd.draws"] = cubeList(res.drawSds);
  result["hist.par.draws"] = Rcpp::wrap(res.pars);
  return result;
  VELMORA_END
}
}
