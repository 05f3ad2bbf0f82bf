// Analytic gradient with the parameters split into blocks, one full pass per block on TBB
// workers. Workers see only the model and the parameter column: no R object, no R call.
#include <RcppParallel.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <stdexcept>

#include "../common/Console.h"
#include "Interface.h"
#include "convert.h"
#include "numderiv.h"

namespace {

struct OUdouble : public RcppParallel::Worker {
  const OUsuper* model;
  const arma::mat& params;
  arma::vec scoreSum;
  bool failureCaught = false;  // some leaf absorbed a numerical failure (not yet reported)
  std::exception_ptr error;    // first exception of a leaf, rethrown on the calling thread
  std::atomic<bool>& abandoned;  // shared: once a leaf has failed, the others need not run

  OUdouble(const OUsuper* model, const arma::mat& params, std::atomic<bool>& abandoned)
      : model(model), params(params), scoreSum(params.n_rows, arma::fill::zeros),
        abandoned(abandoned) {}
  OUdouble(const OUdouble& other, RcppParallel::Split)
      : model(other.model), params(other.params),
        scoreSum(other.scoreSum.n_elem, arma::fill::zeros), abandoned(other.abandoned) {}

  void operator()(std::size_t begin, std::size_t end) override {
    if (abandoned.load()) return;
    try {
      if (model == nullptr) throw std::invalid_argument("external pointer is not valid");
      double logLik = 0.0;
      arma::mat score;
      bool failed = false;
      model->getScore(logLik, score, params, static_cast<unsigned>(begin),
                      static_cast<unsigned>(end), false, failed);
      failureCaught = failureCaught || failed;
      for (std::size_t k = begin; k < end; ++k) scoreSum(k) += score(k - begin);
    } catch (...) {
      // Whatever the backend does with exceptions, none may end a worker thread.
      if (!error) error = std::current_exception();
      abandoned.store(true);
    }
  }

  void join(const OUdouble& other) {
    scoreSum += other.scoreSum;
    failureCaught = failureCaught || other.failureCaught;
    if (!error) error = other.error;
  }
};

}  // namespace

extern "C" {

SEXP quorlet__parallelgrad(SEXP handleSexp, SEXP parSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const arma::mat& params = call.params;
  const OUsuper* model = call.model;
  const double h = model->derivStep;
  const unsigned n = params.n_rows;
  gradientMark();
  if (h > 0.0) return Rcpp::wrap(numericalGradient(call.handle, params, h));

  std::atomic<bool> abandoned(false);
  OUdouble worker(model, params, abandoned);
  if (n > 0) {
    // The reduce needs a positive grain; 0 means blocks of one parameter.
    const std::size_t grain = model->grainSize > 0 ? model->grainSize : 1;
    RcppParallel::parallelReduce(0, n, worker, grain);
  }
  if (worker.error) std::rethrow_exception(worker.error);
  if (worker.failureCaught) reportLikelihoodFailure();
  return Rcpp::wrap(arma::mat(-worker.scoreSum));
  VELMORA_END
}
}
