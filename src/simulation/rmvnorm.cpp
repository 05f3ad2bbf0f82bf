#include "rmvnorm.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "../common/Host.h"

namespace {

// A covariance that is positive semi-definite but singular to rounding (the state and the average
// of a very short interval, a component without noise) has no Cholesky factor. Its symmetric
// square root U sqrt(max(lambda, 0)) serves as well; a matrix with a clearly negative eigenvalue
// is no covariance and keeps the Cholesky error.
arma::mat rankDeficientRoot(const arma::mat& cov) {
  if (!cov.is_square()) return arma::chol(cov, "lower");  // raises the size error
  arma::vec lambda;
  arma::mat U;
  if (!arma::eig_sym(lambda, U, arma::symmatu(cov)) ||
      lambda.min() < -1e-8 * std::max(lambda.max(), 0.0)) {
    return arma::chol(cov, "lower");  // raises "chol(): decomposition failed"
  }
  return U * arma::diagmat(arma::sqrt(arma::clamp(lambda, 0.0, lambda.max())));
}

}  // namespace

arma::mat conditionalGain(const arma::mat& cross, const arma::mat& var) {
  arma::mat R;
  if (arma::chol(R, var)) {
    // var = R' R: solve R' Y = cross', then R G' = Y.
    const arma::mat Y = arma::solve(arma::trimatl(R.t()), cross.t(), arma::solve_opts::fast);
    const arma::mat G = arma::solve(arma::trimatu(R), Y, arma::solve_opts::fast);
    if (G.is_finite()) return G.t();
  }
  arma::vec lambda;
  arma::mat U;
  if (!arma::eig_sym(lambda, U, arma::symmatu(var))) {
    throw std::runtime_error("the covariance of a draw has no eigen decomposition");
  }
  const double floor = 1e-12 * std::max(lambda.max(), 0.0) * static_cast<double>(var.n_rows);
  arma::vec inverse(lambda.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < lambda.n_elem; ++i)
    if (lambda(i) > floor) inverse(i) = 1.0 / lambda(i);
  return cross * U * arma::diagmat(inverse) * U.t();
}

arma::vec rmvnorm(arma::vec mean, arma::mat cov) {
  // The draws are taken on every call so that the random stream advances by n regardless of cov.
  arma::vec z(mean.n_rows);
  for (arma::uword i = 0; i < z.n_elem; ++i) z(i) = velmora::host::normRand();

  bool degenerate = true;
  for (arma::uword i = 0; i < cov.n_elem && degenerate; ++i)
    degenerate = std::abs(cov(i)) <= 1e-10;
  if (degenerate) return mean;

  arma::mat L;
  if (arma::chol(L, cov, "lower")) return mean + L * z;
  return mean + rankDeficientRoot(cov) * z;
}
