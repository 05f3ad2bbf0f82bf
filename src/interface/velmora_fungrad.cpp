// The objective and its gradient from one pass: the reverse-mode pass that yields the score
// already has the log-likelihood, so an optimiser that wants both at a point pays once.
#include "../common/Console.h"
#include "Interface.h"
#include "convert.h"
#include "../queries/numericalDerivatives.h"
#include "objectiveGradient.h"

arma::mat objectiveGradient(ModelCall& call, double* logLik) {
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const unsigned n = params.n_rows;
  double value = 0.0;
  arma::mat gradient(n, 1);
  if (model->derivStep <= 0.0) {
    const passResult r = model->pass(params, passRequest{0, n, false, false});
    reportIfFailed(r);
    value = r.logLik;
    for (unsigned i = 0; i < n; ++i) gradient(i, 0) = -r.score(i);
  } else {
    if (logLik != nullptr) {
      const passResult r = model->pass(params, passRequest{});
      reportIfFailed(r);
      value = r.logLik;
    }
    gradient = numericalGradient(*call.model, params, model->derivStep);
  }
  if (logLik != nullptr) *logLik = value;
  return gradient;
}

extern "C" {

// list(objective = minus the log-likelihood, gradient = its gradient, n x 1), with the marks of
// quorlet__grad and the trace of quorlet__fun.
SEXP velmora__fungrad(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  gradientMark();
  double logLik = 0.0;
  const arma::mat gradient = objectiveGradient(call, &logLik);
  if (debugLevel > 4) call.model->printParams(call.params);
  return Rcpp::List::create(Rcpp::Named("objective") = -logLik,
                            Rcpp::Named("gradient") = Rcpp::wrap(gradient));
  VELMORA_END
}
}
