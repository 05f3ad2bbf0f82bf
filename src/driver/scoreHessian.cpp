// Scores and Hessians of the log-likelihood for a block [kFrom, kTo) of parameters, combined
// over series.
#include <stdexcept>
#include <vector>

#include "OUsuper.h"

namespace {

// The per-series matrices summed element-wise, or (partial) placed side by side. Side by side
// they are copied once into their place: joining one at a time copies quadratically in panels.
arma::mat combine(const std::vector<arma::mat>& perSeries, arma::uword rows, arma::uword cols,
                  bool sideBySide) {
  if (sideBySide) {
    arma::uword total = 0;
    for (const arma::mat& m : perSeries) {
      if (m.n_rows != rows && m.n_cols > 0)
        throw std::logic_error("join_rows() / join_horiz(): number of rows must be the same");
      total += m.n_cols;
    }
    arma::mat out(rows, total);
    arma::uword at = 0;
    for (const arma::mat& m : perSeries) {
      if (m.n_cols > 0) out.cols(at, at + m.n_cols - 1) = m;
      at += m.n_cols;
    }
    return out;
  }
  arma::mat out(rows, cols, arma::fill::zeros);
  for (const arma::mat& m : perSeries) out += m;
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
