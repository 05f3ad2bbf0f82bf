// The optimiser's objective (minus the log-likelihood) and its end-of-run report.
#include "../common/Console.h"
#include "Interface.h"
#include "convert.h"

extern "C" {

// Runs one plain pass per evaluation and returns the negated log-likelihood, so minimising it
// maximises the likelihood; the closing mark takes no handle and reads the global debugLevel.
SEXP quorlet__fun(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const passResult r = model->pass(params, passRequest{});
  reportIfFailed(r);
  if (debugLevel > 4) model->printParams(params);
  return Rcpp::wrap(-r.logLik);
  VELMORA_END
}

SEXP quorlet__endopt(SEXP codeSexp) {
  VELMORA_BEGIN
  const int code = Rcpp::as<int>(codeSexp);
  const bool success = code > 0;
  // Levels 0 and 1 print one character, higher levels a line, negative ones nothing.
  if (debugLevel == 0 || debugLevel == 1) {
    printDot(success ? "+" : "-");
  } else if (debugLevel > 1) {
    velmora::host::console() << (success ? "found minimum" : "nlopt failed!") << std::endl;
  }
  return Rcpp::List();
  VELMORA_END
}
}
