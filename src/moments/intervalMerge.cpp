// The merge map M and its transpose on the row blocks (and column blocks) of stack matrices.
// Run r of M collects old blocks j with run[j] = r: (M X)_r = sum_j weight[j] X_j, and
// (M' Y)_j = weight[j] Y_run[j].
#include "intervalMerge.h"

namespace {

// out (new rows x cols) = M X, X with old rows.
arma::mat mergedRows(const intervalMerge& m, const arma::mat& X) {
  arma::mat out(m.newRows(), X.n_cols, arma::fill::zeros);
  if (X.n_cols == 0) return out;
  const arma::uword n = m.n, l = m.lead;
  if (l > 0) out.head_rows(l) = X.head_rows(l);
  for (std::size_t j = 0; j < m.run.size(); ++j)
    out.rows(l + m.run[j] * n, l + m.run[j] * n + n - 1) +=
        m.weight[j] * X.rows(l + j * n, l + j * n + n - 1);
  return out;
}

arma::mat spreadRows(const intervalMerge& m, const arma::mat& Y) {
  arma::mat out(m.oldRows(), Y.n_cols);
  if (Y.n_cols == 0) return out;
  const arma::uword n = m.n, l = m.lead;
  if (l > 0) out.head_rows(l) = Y.head_rows(l);
  for (std::size_t j = 0; j < m.run.size(); ++j)
    out.rows(l + j * n, l + j * n + n - 1) =
        m.weight[j] * Y.rows(l + m.run[j] * n, l + m.run[j] * n + n - 1);
  return out;
}

// X <- f(X), and X <- f(f(X)')' for a map on both sides: f(X) applies the map to X's rows, and
// M W M' = M (M W')' for any W, so two row passes suffice.
template <class RowMap>
void onRows(arma::mat& X, RowMap f) {
  arma::mat out = f(X);
  X.steal_mem(out);
}
template <class RowMap>
void onBoth(arma::mat& X, RowMap f) {
  const arma::mat once = f(X);
  arma::mat out = f(once.t()).t();
  X.steal_mem(out);
}

}  // namespace

void intervalMerge::rows(arma::mat& X) const {
  onRows(X, [this](const arma::mat& Y) { return mergedRows(*this, Y); });
}

void intervalMerge::both(arma::mat& W) const {
  onBoth(W, [this](const arma::mat& Y) { return mergedRows(*this, Y); });
}

void intervalMerge::rowsTransposed(arma::mat& Y) const {
  onRows(Y, [this](const arma::mat& X) { return spreadRows(*this, X); });
}

void intervalMerge::bothTransposed(arma::mat& L) const {
  onBoth(L, [this](const arma::mat& X) { return spreadRows(*this, X); });
}
