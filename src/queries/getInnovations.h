// One-step innovations of every observation at a parameter vector: the likelihood pass with the
// observation updates' recording hook switched on.
#ifndef VELMORA_QUERIES_GETINNOVATIONS_H
#define VELMORA_QUERIES_GETINNOVATIONS_H

#include <vector>

#include "../driver/OUsuper.h"
#include "../logs/innovationRecord.h"

// records[j] belongs to observation j of the model's data; observations the pass did not reach
// (a rejected parameter vector, a caught numerical failure, a series outside the model) have
// reached[j] false. logLik is the pass's log-likelihood (minus infinity on failure).
struct innovationTable {
  double logLik = 0.0;
  std::vector<innovationRecord> records;
  std::vector<bool> reached;
};

innovationTable getInnovations(const OUsuper& model, const arma::mat& params);

#endif
