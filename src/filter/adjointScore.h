// Reverse-mode score of one series: the tape of a forward pass is read backwards, carrying the
// adjoints of the joint moments of (z, x) through observations, removals and time steps; the
// adjoints of the step quantities map to those of the drift and diffusion once per step length,
// and the score is one contraction with the first-derivative records.
#ifndef VELMORA_FILTER_ADJOINTSCORE_H
#define VELMORA_FILTER_ADJOINTSCORE_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../matexp/eigenFrechet.h"
#include "../params/OUparam.h"
#include "../transition/stepAdjoint.h"
#include "OUprocess.h"

// Scratch of the backward pass, kept by whoever runs many series so that it is reused.
struct adjointWorkspace {
  stepAdjointWork step;  // of the step lengths' reverse passes
  std::vector<double> scratch;  // of the operations' reverse passes (adjointState)
  // The eigen basis of the drift's transpose, decomposed again only when the drift changes:
  // the series of one pass share it.
  arma::mat dualOf;
  eigenFrechet dual{arma::mat()};
};

// `process` ran over the series with its tape switched on (its own derivative records, if any,
// are not used). Returns the P x 1 score of its log-likelihood for the records dParams, equal to
// the forward-mode score to rounding.
arma::mat adjointScore(const OUprocess& process, const std::vector<OUparam>& dParams);
arma::mat adjointScore(const OUprocess& process, const std::vector<OUparam>& dParams,
                       adjointWorkspace& work);

#endif
