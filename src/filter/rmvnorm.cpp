#include "rmvnorm.h"

#include <cmath>

#include "../common/Host.h"

arma::vec rmvnorm(arma::vec mean, arma::mat cov) {
  // The draws are taken on every call so that the random stream advances by n regardless of cov.
  arma::vec z(mean.n_rows);
  for (arma::uword i = 0; i < z.n_elem; ++i) z(i) = velmora::host::normRand();

  bool degenerate = true;
  for (arma::uword i = 0; i < cov.n_elem && degenerate; ++i)
    degenerate = std::abs(cov(i)) <= 1e-10;
  if (degenerate) return mean;

  const arma::mat L = arma::chol(cov, "lower");
  return mean + L * z;
}
