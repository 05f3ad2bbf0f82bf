// What every entry point shares: the handle type and the frame that turns any C++ exception into
// an ordinary R error carrying its message (and a user interrupt into an R interrupt, after the
// C++ frames have unwound and their destructors have run).
#ifndef VELMORA_INTERFACE_INTERFACE_H
#define VELMORA_INTERFACE_INTERFACE_H

#include "../common/Console.h"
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

// A handle carries the console level and width it was made with, c(level, width), as the
// external pointer's protected value; the calls on it print at that level.
inline SEXP consoleSettings(int level, int width) {
  return Rcpp::IntegerVector::create(level, width);
}
// Element i of the settings; a handle without them keeps the current value.
inline int handleConsole(ModelHandle& handle, int i, int current) {
  SEXP s = R_ExternalPtrProtected(handle);
  if (TYPEOF(s) != INTSXP || Rf_xlength(s) != 2) return current;
  return INTEGER(s)[i];
}

// The common start of an entry point taking (handle, par): the handle's type is checked as it is
// wrapped, the parameter vector converted to a column, then the model's address checked; the
// handle's console settings hold until the call returns.
struct ModelCall {
  ModelHandle handle;
  arma::mat params;
  const OUsuper* model;
  consoleScope console;
  ModelCall(SEXP handleSexp, SEXP parSexp)
      : handle(modelHandle(handleSexp)),
        params(parameterColumn(parSexp)),
        model(modelOf(handle)),
        console(handleConsole(handle, 0, debugLevel), handleConsole(handle, 1, screenWidth)) {}
};

#endif
