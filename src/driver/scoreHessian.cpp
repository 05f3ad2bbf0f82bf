// Scores and Hessians of the log-likelihood for a block [kFrom, kTo) of parameters, combined
// over series.
#include <stdexcept>
#include <utility>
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

passResult OUsuper::pass(const arma::mat& params, const passRequest& request) const {
  passResult out;
  std::vector<arma::mat> first, second;
  estimate(out.logLik, first, second, params, request.kFrom, request.kTo, request.perObsScore,
           request.hessian, out.failed);
  const arma::uword nBlock = request.kFrom < request.kTo ? request.kTo - request.kFrom : 0;
  // Without a block the lists hold histories, not derivatives.
  if (nBlock == 0) {
    out.means.swap(first);
    out.sds.swap(second);
  }
  out.score = combine(first, nBlock, 1, request.perObsScore);
  if (request.hessian) out.hessian = combine(second, nBlock, nBlock, false);
  return out;
}

void OUsuper::getScore(double& logLik, arma::mat& score, const arma::mat& params, unsigned kFrom,
                       unsigned kTo, bool partial, bool& failureCaught) const {
  passResult r = pass(params, passRequest{kFrom, kTo, partial, false});
  logLik = r.logLik;
  score = std::move(r.score);
  failureCaught = r.failed;
}

void OUsuper::getScore(double& logLik, arma::mat& score, const arma::mat& params, unsigned kFrom,
                       unsigned kTo, bool partial) const {
  passResult r = pass(params, passRequest{kFrom, kTo, partial, false});
  reportIfFailed(r);
  logLik = r.logLik;
  score = std::move(r.score);
}

void OUsuper::getHessian(double& logLik, arma::mat& score, arma::mat& hessian,
                         const arma::mat& params, unsigned kFrom, unsigned kTo) const {
  passResult r = pass(params, passRequest{kFrom, kTo, false, true});
  reportIfFailed(r);
  logLik = r.logLik;
  score = std::move(r.score);
  hessian = std::move(r.hessian);
}
