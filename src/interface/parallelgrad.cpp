// The parallel gradient. The unit of parallel work is a block of series, for every pass of the
// model (see src/driver/seriesRunner.h), so this entry point is the gradient of quorlet__grad:
// the same checks, marks and per-series gradient, the series split over the host's threads
// (RcppParallel::setThreadOptions) in blocks of the model's grain size, R's thread polling for an
// interrupt while the workers run, and the result bit-identical for any number of threads.
#include "Interface.h"

extern "C" {

SEXP quorlet__grad(SEXP handleSexp, SEXP parSexp);

SEXP quorlet__parallelgrad(SEXP handleSexp, SEXP parSexp) {
  return quorlet__grad(handleSexp, parSexp);
}
}
