// Pieces of the time step that its value part (addTime.cpp) and its derivative part
// (stepDerivatives.cpp) share.
#ifndef VELMORA_FILTER_STEPDERIVATIVES_H
#define VELMORA_FILTER_STEPDERIVATIVES_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"

// [[W, X], [X', V]]
arma::mat blockCov(const arma::mat& W, const arma::mat& X, const arma::mat& V);
void appendRows(arma::mat& M, const arma::mat& rows);

// Records that move neither the drift nor the diffusion (offsets, means, variance terms), marked
// once per filter: their step derivatives vanish.
const std::vector<bool>& stepFreeRecords(const std::vector<OUparam>& dParams,
                                         std::vector<bool>& stepFree);
// A pair with a step-free record and no second derivative of its own moves no step quantity:
// its updates are those of propagateMomentPair, which needs no second-order step terms.
bool pairMovesNoStep(const std::vector<bool>& stepFree, std::size_t i, std::size_t j,
                     const OUparam& dd);

#endif
