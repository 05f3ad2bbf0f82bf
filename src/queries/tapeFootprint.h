// The memory the reverse-mode tape holds for a model's gradient: for the benchmarks, which
// report it per observation.
#ifndef VELMORA_QUERIES_TAPEFOOTPRINT_H
#define VELMORA_QUERIES_TAPEFOOTPRINT_H

#include <cstddef>

#include "../common/MatrixLib.h"
#include "../driver/OUsuper.h"

struct tapeFootprint {
  std::size_t bytes = 0;         // held by the tape after the series that needed the most
  std::size_t observations = 0;  // of that series
  std::size_t steps = 0, lengths = 0;
  bool ok = false;               // the gradient pass ran (the vector was not refused)
};

// One gradient pass over the series one by one on the calling thread, one workspace for all.
tapeFootprint measureTape(const OUsuper& model, const arma::mat& params);

#endif
