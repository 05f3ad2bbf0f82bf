// Gradient, Hessian and per-observation scores of the objective (minus the log-likelihood).
#include "../common/Console.h"
#include "../queries/numericalDerivatives.h"
#include "Interface.h"
#include "convert.h"
#include "objectiveGradient.h"

extern "C" {

SEXP quorlet__grad(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  gradientMark();
  return Rcpp::wrap(objectiveGradient(call, nullptr));
  VELMORA_END
}

SEXP quorlet__hess(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const double h = model->derivStep;
  const unsigned n = params.n_rows;
  if (debugLevel > 2) model->printParams(params);
  if (debugLevel > 1) velmora::host::console() << "Computing Hessian" << std::endl;
  arma::mat hessian;
  if (h <= 0.0) {
    const passResult r = model->pass(params, passRequest{0, n, false, true});
    reportIfFailed(r);
    velmora::host::checkInterrupt();
    hessian = -r.hessian;
  } else {
    // Second differences of the objective itself: no change of sign.
    hessian = numericalHessian(*call.model, params, h);
  }
  return Rcpp::wrap(hessian);
  VELMORA_END
}

SEXP quorlet__partial(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const passResult r = model->pass(params, passRequest{0, params.n_rows, true, false});
  reportIfFailed(r);
  const arma::mat& score = r.score;
  Rcpp::List result;
  // The matrix library's transpose binds a reference to the first element even of an empty
  // matrix (no observations, or no parameters): an empty score is transposed by its shape.
  const arma::mat grad =
      score.n_elem > 0 ? arma::mat(score.t()) : arma::mat(score.n_cols, score.n_rows);
  result["grad"] = Rcpp::wrap(grad);
  result["logLik"] = Rcpp::NumericVector::create(r.logLik);
  return result;
  VELMORA_END
}
}
