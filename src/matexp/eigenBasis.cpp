#include "eigenBasis.h"

#include <algorithm>
#include <cmath>

double complexNorm1(const arma::cx_mat& X) {
  double largest = 0.0;
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    double sum = 0.0;
    for (arma::uword i = 0; i < X.n_rows; ++i) sum += std::abs(X(i, j));
    largest = std::max(largest, sum);
  }
  return largest;
}

eigenBasis::eigenBasis(const arma::mat& A) {
  if (!A.is_finite() || A.n_rows == 0 || !A.is_square()) return;
  if (!arma::eig_gen(l, V, A)) return;
  // estimated first, so that a (nearly) singular basis is never inverted
  if (!(arma::rcond(V) * kMaxCondition >= 1.0)) return;
  if (!arma::inv(Vinv, V)) return;
  if (!(complexNorm1(V) * complexNorm1(Vinv) <= kMaxCondition)) return;
  // A real spectrum may still come with complex vectors (a repeated eigenvalue's basis is any
  // basis of its space): real arithmetic needs both.
  real = arma::all(arma::imag(l) == 0.0) && arma::all(arma::vectorise(arma::imag(V)) == 0.0);
  usable = true;
}
