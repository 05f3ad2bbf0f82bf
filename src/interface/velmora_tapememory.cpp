// The memory of the gradient's tape, for the benchmarks.
#include "../queries/tapeFootprint.h"
#include "Interface.h"

extern "C" {

// c(bytes, observations, steps, lengths) of the series whose tape held the most; NULL when the
// parameter vector is refused.
SEXP velmora__tapememory(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const tapeFootprint f = measureTape(*call.model, call.params);
  if (!f.ok) return R_NilValue;
  Rcpp::NumericVector out = {double(f.bytes), double(f.observations), double(f.steps),
                             double(f.lengths)};
  out.attr("names") = Rcpp::CharacterVector{"bytes", "observations", "steps", "lengths"};
  return out;
  VELMORA_END
}
}
