/*
 * Builds the matrices that carry a constant input into a step's mean and interval average, with
 * their parameter derivatives. Values, first and second derivatives are read from the same two
 * blocks of a 3n x 3n result, all from one generator. The first-derivative loop notes which
 * records move the drift, and the pair loop reuses that.
 */
#include "inputTerms.h"

#include "../common/MatrixOps.h"
#include "../matexp/MatrixExp.h"
#include "../matexp/MatrixExpDoubleFrechet.h"
#include "../matexp/MatrixExpFrechet.h"

namespace {

using velmora::isExactlyZero;

arma::mat direction(const arma::mat& dA) {
  const arma::uword n = dA.n_rows;
  arma::mat D(3 * n, 3 * n, arma::fill::zeros);
  // The generator's identity blocks hold no parameter, so their derivative stays zero.
  D.submat(0, 0, n - 1, n - 1) = -dA;
  return D;
}

void corners(const arma::mat& X, arma::uword n, arma::mat& F, arma::mat& K) {
  F = X.submat(0, n, n - 1, 2 * n - 1);
  K = X.submat(0, 2 * n, n - 1, 3 * n - 1);
}

}  // namespace

arma::mat inputGenerator(const arma::mat& A) {
  const arma::uword n = A.n_rows;
  arma::mat M(3 * n, 3 * n, arma::fill::zeros);
  M.submat(0, 0, n - 1, n - 1) = -A;
  M.submat(0, n, n - 1, 2 * n - 1).eye();
  M.submat(n, 2 * n, 2 * n - 1, 3 * n - 1).eye();
  return M;
}

void inputStepMeans(const arma::mat& A, double dt, arma::mat& E, arma::mat& F, arma::mat& K) {
  const arma::uword n = A.n_rows;
  const arma::mat X = MatrixExp(inputGenerator(A))(dt);
  E = X.submat(0, 0, n - 1, n - 1);
  corners(X, n, F, K);
}

void computeInputStepTerms(const arma::mat& A, const std::vector<OUparam>& dParams,
                           const std::vector<OUparam>& ddParams, bool withPairs, double dt,
                           inputStepTerms& out) {
  const arma::uword n = A.n_rows;
  out.dt = dt;
  const arma::mat M = inputGenerator(A);
  corners(MatrixExp(M)(dt), n, out.F, out.K);
  const std::size_t P = dParams.size();
  out.dF.assign(P, arma::mat());
  out.dK.assign(P, arma::mat());
  std::vector<bool> moves(P, false);
  MatrixExpFrechet first(M);
  for (std::size_t k = 0; k < P; ++k) {
    moves[k] = !isExactlyZero(dParams[k].drift);
    // A record that leaves the drift alone still adds a zero direction, so index k in first
    // matches the record.
    first.push_back(moves[k] ? direction(dParams[k].drift) : arma::zeros(3 * n, 3 * n));
    if (moves[k]) corners(first(dt, static_cast<unsigned>(k)), n, out.dF[k], out.dK[k]);
  }
  // Emptied before the early return, so a reused out keeps no pairs from an earlier call.
  out.ddF.clear();
  out.ddK.clear();
  if (!withPairs) return;
  out.ddF.assign(ddParams.size(), arma::mat());
  out.ddK.assign(ddParams.size(), arma::mat());
  MatrixExpDoubleFrechet second(M);
  const arma::mat zero(3 * n, 3 * n, arma::fill::zeros);
  // c follows the pairs i <= j row by row: P = 3 gives (0,0), (0,1), (0,2), (1,1), (1,2), (2,2),
  // so ddParams needs 6 entries in that order.
  std::size_t c = 0;
  for (std::size_t i = 0; i < P; ++i) {
    for (std::size_t j = i; j < P; ++j, ++c) {
      const bool pairMoves = !isExactlyZero(ddParams[c].drift);
      // The mixed term needs both drifts to move, the other a nonzero second derivative; without
      // either the pair's result is zero.
      if (!(moves[i] && moves[j]) && !pairMoves) {
        second.push_back(zero, zero, zero);
        continue;
      }
      second.push_back(moves[i] ? direction(dParams[i].drift) : zero,
                       moves[j] ? direction(dParams[j].drift) : zero,
                       pairMoves ? direction(ddParams[c].drift) : zero);
      corners(second(dt, static_cast<unsigned>(c)), n, out.ddF[c], out.ddK[c]);
    }
  }
}
