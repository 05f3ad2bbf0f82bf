// The Gaussian moments the filter carries, and the filter state as one value of them with its
// first and second parameter derivatives.
//
//   member  symbol  what                                                      shape
//   z       z       stacked interval averages of x (block j: over [t_j, t_(j+1)])  r x 1
//   m       m       state deviation x(t) - theta                              n x 1
//   W       W       Var(z)                                                    r x r
//   C       C       Cov(z, x)                                                 r x n
//   P       P       Var(x)                                                    n x n
//
// With random per-series levels the first rows of z hold the levels b (constant, so a block that
// no step, removal or merge touches: E = I, no noise), the interval blocks after them.
//
// A derivative set holds d/dp of each member (same shapes); a second-derivative set d2/dp_i dp_j
// for one pair i <= j, pairs in the order (0,0), (0,1), .., (0,P-1), (1,1), ...
#ifndef VELMORA_FILTER_MOMENTS_H
#define VELMORA_FILTER_MOMENTS_H

#include <vector>

#include "../common/MatrixLib.h"
#include "intervalMerge.h"
#include "trimMatrix.h"

struct Moments {
  arma::mat z, m, W, C, P;

  // No interval kept: an empty stack beside the state moments.
  static Moments state(arma::mat m, arma::mat P) {
    const arma::uword n = P.n_rows;
    return Moments{arma::mat(0, 1), std::move(m), arma::mat(0, 0), arma::mat(0, n), std::move(P)};
  }
  void clearStack() {
    z.set_size(0, 1);
    W.set_size(0, 0);
    C.set_size(0, C.n_cols);
  }
  // The stack of a start with random levels: b ~ N(0, Psi) (or its derivatives), independent of x.
  void levelStack(const arma::mat& Psi) {
    z.zeros(Psi.n_rows, 1);
    W = Psi;
    C.zeros(Psi.n_rows, P.n_rows);
  }
  // Marginalises the first `rows` rows of the stack after the `lead` rows of the levels out.
  void dropLeading(unsigned rows, unsigned lead = 0) {
    if (lead == 0) {
      trimMatrix(z, rows, 0);
      trimMatrix(W, rows, rows);
      trimMatrix(C, rows, 0);
      return;
    }
    const arma::uword from = lead, to = lead + rows - 1;
    z.shed_rows(from, to);
    W.shed_rows(from, to);
    W.shed_cols(from, to);
    C.shed_rows(from, to);
  }
  // No covariance moves: a derivative set along a record that moves only means (theta, offsets,
  // the start's mean), whose steps and updates then reduce to those of m and z.
  bool meanOnly() const { return allZero(P) && allZero(C) && allZero(W); }
  static bool allZero(const arma::mat& X) {
    const double* x = X.memptr();
    for (arma::uword i = 0; i < X.n_elem; ++i)
      if (x[i] != 0.0) return false;
    return true;
  }
  // z -> M z: the stack moments transform as a linear map of z.
  void merge(const intervalMerge& M) {
    M.rows(z);
    M.both(W);
    M.rows(C);
  }
};

// One value, P first-derivative sets and (with second derivatives) P(P+1)/2 pair sets.
struct filterState {
  Moments value;
  std::vector<Moments> d;
  std::vector<Moments> dd;

  // f on every set, derivatives first (the value last, so that updates reading entry values of
  // the value see them).
  template <class F>
  void forEach(F f) {
    for (Moments& M : d) f(M);
    for (Moments& M : dd) f(M);
    f(value);
  }
};

#endif
