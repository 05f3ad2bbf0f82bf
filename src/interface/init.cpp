// Registers every entry point under its own name, so that both the front end and a user can reach
// it with .Call("quorlet__fun", handle, par, PACKAGE = "velmora").
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

namespace velmora {
namespace host {
void setMainThread();
}
}  // namespace velmora

extern "C" {
SEXP quorlet__new(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                  SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                  SEXP);
}

static const R_CallMethodDef callMethods[] = {
    {"quorlet__new", (DL_FUNC)&quorlet__new, 27},
    {NULL, NULL, 0}};

extern "C" void R_init_velmora(DllInfo* dll) {
  velmora::host::setMainThread();
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
