// What inputs add to a step's means. Over a step of length dt with the held effect b = B u
// constant, dm = (-A m + b) dt gives
//   m(t) = E m + F b,            F = int_0^dt exp(-A r) dr,
//   avg  = G m + K b / dt,       K = int_0^dt (dt - r) exp(-A r) dr,
// for any drift, singular or not. Both come from one exponential,
//   exp([[-A, I, 0], [0, 0, I], [0, 0, 0]] dt) = [[E, F, K], [0, I, dt I], [0, 0, I]],
// and their parameter derivatives from its Frechet derivatives along [[-dA, 0, 0], 0, 0].
// Covariances are untouched: inputs move means alone.
#ifndef VELMORA_FILTER_INPUTTERMS_H
#define VELMORA_FILTER_INPUTTERMS_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"

struct inputStepTerms {
  double dt = -1.0;
  arma::mat F, K;
  // per record and per pair; empty where the record (or pair) leaves the drift alone
  std::vector<arma::mat> dF, dK, ddF, ddK;
};

// [[-A, I, 0], [0, 0, I], [0, 0, 0]]
arma::mat inputGenerator(const arma::mat& A);

// The value terms of a step of length dt alone, with the step's transition E = exp(-A dt) (the
// exponential's first block): what a mean walked without the filter needs.
void inputStepMeans(const arma::mat& A, double dt, arma::mat& E, arma::mat& F, arma::mat& K);

// The terms of length dt under drift A, with the records' derivatives (pairs when withPairs).
void computeInputStepTerms(const arma::mat& A, const std::vector<OUparam>& dParams,
                           const std::vector<OUparam>& ddParams, bool withPairs, double dt,
                           inputStepTerms& out);

#endif
