// Drifts for the tests of the eigen-basis routines: random ones as the filter meets them, with
// real eigenvalues only or with complex pairs, and the defective or nearly defective ones whose
// basis must be refused.
#ifndef VELMORA_TESTS_SUPPORT_RANDOMDRIFTS_H
#define VELMORA_TESTS_SUPPORT_RANDOMDRIFTS_H

#include <random>
#include <vector>

#include "common/MatrixLib.h"

namespace randomdrifts {

// Entries uniform in [-1, 1).
inline arma::mat uniformMatrix(unsigned n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  arma::mat X(n, n);
  for (double& x : X) x = unif(gen);
  return X;
}

// Stable drifts: similar to a positive diagonal (real eigenvalues, not symmetric) or
// rotation-heavy (complex pairs).
inline arma::mat drift(unsigned n, unsigned seed, bool complexPairs) {
  const arma::mat X = uniformMatrix(n, seed), T = uniformMatrix(n, seed + 50);
  if (complexPairs) {
    arma::mat A = X - X.t() + 0.3 * X;
    A.diag() += 0.3 + 0.1 * n;
    return A;
  }
  const arma::mat S = T + 2.0 * arma::eye(n, n);
  return S * arma::diagmat(0.3 + 2.0 * arma::abs(X.col(0))) * arma::inv(S);
}

struct namedDrift {
  const char* what;
  arma::mat A;
};

// No usable eigen basis: the routines must keep their general paths.
inline std::vector<namedDrift> defectiveDrifts() {
  return {{"Jordan block", {{1, 1}, {0, 1}}},
          {"nearly defective", {{1, 1}, {0, 1 + 1e-9}}},
          {"nearly defective, 3 x 3", {{0.5, 1, 0}, {0, 0.5 + 1e-7, 1}, {0, 0, 0.5 + 2e-7}}}};
}

}  // namespace randomdrifts

#endif
