// Registers every entry point under its own name, so that both the front end and a user can
// reach it with .Call("quorlet__fun", handle, par, PACKAGE = "velmora"). The load hook sits at
// the top of src/, where R expects a package to keep at least one source file.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

namespace velmora {
namespace host {
void setMainThread();
}
}  // namespace velmora

extern "C" {
SEXP quorlet__new(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP velmora__model(SEXP);
SEXP quorlet__fun(SEXP, SEXP);
SEXP quorlet__endopt(SEXP);
SEXP quorlet__grad(SEXP, SEXP);
SEXP quorlet__hess(SEXP, SEXP);
SEXP quorlet__partial(SEXP, SEXP);
SEXP quorlet__parallelgrad(SEXP, SEXP);
SEXP quorlet__hist(SEXP, SEXP);
SEXP quorlet__histrand(SEXP, SEXP, SEXP);
SEXP velmora__innovations(SEXP, SEXP);
SEXP velmora__fungrad(SEXP, SEXP);
SEXP velmora__tapememory(SEXP, SEXP);
SEXP velmora__predictive(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP ousim(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP velmora__ousiminputs(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP velmora__predictivedesign(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

static const R_CallMethodDef callMethods[] = {
    {"quorlet__new", (DL_FUNC)&quorlet__new, 27},
    {"velmora__model", (DL_FUNC)&velmora__model, 1},
    {"quorlet__fun", (DL_FUNC)&quorlet__fun, 2},
    {"quorlet__endopt", (DL_FUNC)&quorlet__endopt, 1},
    {"quorlet__grad", (DL_FUNC)&quorlet__grad, 2},
    {"quorlet__hess", (DL_FUNC)&quorlet__hess, 2},
    {"quorlet__partial", (DL_FUNC)&quorlet__partial, 2},
    {"quorlet__parallelgrad", (DL_FUNC)&quorlet__parallelgrad, 2},
    {"quorlet__hist", (DL_FUNC)&quorlet__hist, 2},
    {"quorlet__histrand", (DL_FUNC)&quorlet__histrand, 3},
    {"velmora__innovations", (DL_FUNC)&velmora__innovations, 2},
    {"velmora__fungrad", (DL_FUNC)&velmora__fungrad, 2},
    {"velmora__tapememory", (DL_FUNC)&velmora__tapememory, 2},
    {"velmora__predictive", (DL_FUNC)&velmora__predictive, 7},
    {"ousim", (DL_FUNC)&ousim, 22},
    {"velmora__ousiminputs", (DL_FUNC)&velmora__ousiminputs, 23},
    {"velmora__predictivedesign", (DL_FUNC)&velmora__predictivedesign, 8},
    {NULL, NULL, 0}};

extern "C" void R_init_velmora(DllInfo* dll) {
  velmora::host::setMainThread();
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
