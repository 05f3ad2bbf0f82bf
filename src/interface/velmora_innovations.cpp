// One-step innovations of the observations, in the order the model was given its data.
#include <cmath>

#include "../queries/getInnovations.h"
#include "Interface.h"

extern "C" {

// A list: v, S and the predicted mean (NA where the pass did not reach an observation),
// degenerate (S > 0 failed, so the observation conditioned nothing) and logLik.
SEXP velmora__innovations(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const innovationTable table = getInnovations(*call.model, call.params);
  const std::size_t m = table.records.size();
  Rcpp::NumericVector v(m, NA_REAL), S(m, NA_REAL), predicted(m, NA_REAL);
  Rcpp::LogicalVector degenerate(m, NA_LOGICAL);
  for (std::size_t j = 0; j < m; ++j) {
    if (!table.reached[j]) continue;
    const innovationRecord& r = table.records[j];
    v[j] = r.v;
    S[j] = r.S;
    predicted[j] = r.predicted;
    degenerate[j] = r.degenerate;
  }
  return Rcpp::List::create(Rcpp::Named("v") = v, Rcpp::Named("S") = S,
                            Rcpp::Named("predicted") = predicted,
                            Rcpp::Named("degenerate") = degenerate,
                            Rcpp::Named("logLik") = table.logLik);
  VELMORA_END
}
}
