// Scores and Hessians of the log-likelihood for a block [kFrom, kTo) of parameters, combined
// over series.
#include <vector>

#include "OUsuper.h"

namespace {

// The per-series matrices summed element-wise, or (partial) placed side by side.
arma::mat combine(const std::vector<arma::mat>& perSeries, arma::uword rows, arma::uword cols,
                  bool sideBySide) {
  arma::mat out(rows, sideBySide ? 0 : cols, arma::fill::zeros);
  for (const arma::mat& m : perSeries) {
    if (sideBySide) {
      out = arma::join_rows(out, m);
    } else {
      out += m;
    }
  }
  return out;
}

}  // namespace

void OUsuper::getScore(double& logLik, arma::mat& score, const arma::mat& params, unsigned kFrom,
                       unsigned kTo, bool partial, bool& failureCaught) const {
  std::vector<arma::mat> first, second;
  estimate(logLik, first, second, params, kFrom, kTo, partial, false, failureCaught);
  const arma::uword nBlock = kFrom < kTo ? kTo - kFrom : 0;
  // An empty block requests no derivatives: the lists then hold histories, not scores.
  if (nBlock == 0) first.clear();
  score = combine(first, nBlock, 1, partial);
}

void OUsuper::getScore(double& logLik, arma::mat& score, const arma::mat& params, unsigned kFrom,
                       unsigned kTo, bool partial) const {
  std::vector<arma::mat> first, second;
  estimate(logLik, first, second, params, kFrom, kTo, partial, false);
  const arma::uword nBlock = kFrom < kTo ? kTo - kFrom : 0;
  if (nBlock == 0) first.clear();
  score = combine(first, nBlock, 1, partial);
}

void OUsuper::getHessian(double& logLik, arma::mat& score, arma::mat& hessian,
                         const arma::mat& params, unsigned kFrom, unsigned kTo) const {
  std::vector<arma::mat> first, second;
  estimate(logLik, first, second, params, kFrom, kTo, false, true);
  const arma::uword nBlock = kFrom < kTo ? kTo - kFrom : 0;
  if (nBlock == 0) {
    first.clear();
    second.clear();
  }
  score = combine(first, nBlock, 1, false);
  hessian = combine(second, nBlock, nBlock, false);
}
