// What every entry point shares: the handle type and the frame that turns any C++ exception into
// an ordinary R error carrying its message (and a user interrupt into an R interrupt, after the
// C++ frames have unwound and their destructors have run).
#ifndef VELMORA_INTERFACE_INTERFACE_H
#define VELMORA_INTERFACE_INTERFACE_H

#include "../common/Host.h"
#include "../common/MatrixLib.h"
#include "../driver/OUsuper.h"
#include "convert.h"

typedef Rcpp::XPtr<OUsuper> ModelHandle;

// Every model handle carries this tag. An external pointer of anyone else (R's own, another
// package's) would otherwise be read as a model, so it is refused before its address is touched.
inline SEXP modelHandleTag() { return Rf_install("velmora_model"); }

// The first argument of a model entry point as a handle: Rcpp's type check for a non-pointer,
// then the tag. A tagged pointer with a null address (a handle restored from a saved workspace)
// passes here and fails on first use.
inline ModelHandle modelHandle(SEXP x) {
  if (TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) != modelHandleTag())
    throw Rcpp::exception("not a velmora model handle", false);
  return ModelHandle(x);
}

#define VELMORA_BEGIN BEGIN_RCPP try {
#define VELMORA_END                                  \
  }                                                  \
  catch (const velmora::Interrupted&) {              \
    throw Rcpp::internal::InterruptedException();    \
  }                                                  \
  END_RCPP

// Rcpp's XPtr checks the address on dereference; this makes the check explicit where a raw
// pointer is handed on (to workers, to core functions).
inline const OUsuper* modelOf(ModelHandle& handle) {
  OUsuper* model = handle.get();
  if (model == nullptr) throw Rcpp::exception("external pointer is not valid", false);
  return model;
}

// The common start of an entry point taking (handle, par): the handle's type is checked as it is
// wrapped, the parameter vector converted to a column, then the model's address checked.
struct ModelCall {
  ModelHandle handle;
  arma::mat params;
  const OUsuper* model;
  ModelCall(SEXP handleSexp, SEXP parSexp)
      : handle(modelHandle(handleSexp)), params(parameterColumn(parSexp)), model(modelOf(handle)) {}
};

#endif
