#include "Interface.h"

// Placeholder until the entry point is written.
extern "C" {
SEXP quorlet__new(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__new is not implemented yet");
  VELMORA_END
}
}
