// The merge map M and its transpose on the row blocks (and column blocks) of stack matrices.
// Run r of M collects old blocks j with run[j] = r: (M X)_r = sum_j weight[j] X_j, and
// (M' Y)_j = weight[j] Y_run[j].
#include "intervalMerge.h"

namespace {

// out (new rows x cols) = M X, X with old rows.
arma::mat mergedRows(const intervalMerge& m, const arma::mat& X) {
  arma::mat out(m.newRows(), X.n_cols, arma::fill::zeros);
  if (X.n_cols == 0) return out;
  const arma::uword n = m.n;
  for (std::size_t j = 0; j < m.run.size(); ++j)
    out.rows(m.run[j] * n, m.run[j] * n + n - 1) += m.weight[j] * X.rows(j * n, j * n + n - 1);
  return out;
}

arma::mat spreadRows(const intervalMerge& m, const arma::mat& Y) {
  arma::mat out(m.oldRows(), Y.n_cols);
  if (Y.n_cols == 0) return out;
  const arma::uword n = m.n;
  for (std::size_t j = 0; j < m.run.size(); ++j)
    out.rows(j * n, j * n + n - 1) = m.weight[j] * Y.rows(m.run[j] * n, m.run[j] * n + n - 1);
  return out;
}

}  // namespace

void intervalMerge::rows(arma::mat& X) const {
  arma::mat out = mergedRows(*this, X);
  X.steal_mem(out);
}

void intervalMerge::both(arma::mat& W) const {
  // M W M' = M (M W')' for any W, so two row passes suffice
  const arma::mat MW = mergedRows(*this, W);
  arma::mat out = mergedRows(*this, MW.t()).t();
  W.steal_mem(out);
}

void intervalMerge::rowsTransposed(arma::mat& Y) const {
  arma::mat out = spreadRows(*this, Y);
  Y.steal_mem(out);
}

void intervalMerge::bothTransposed(arma::mat& L) const {
  const arma::mat ML = spreadRows(*this, L);
  arma::mat out = spreadRows(*this, ML.t()).t();
  L.steal_mem(out);
}
