#include "Interface.h"

// Placeholder until the entry point is written.
extern "C" {
SEXP ousim(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("ousim is not implemented yet");
  VELMORA_END
}
}
