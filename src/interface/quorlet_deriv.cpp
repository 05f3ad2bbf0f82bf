#include "Interface.h"

// Placeholder until the entry point is written.
extern "C" {
SEXP quorlet__grad(SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__grad is not implemented yet");
  VELMORA_END
}
SEXP quorlet__hess(SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__hess is not implemented yet");
  VELMORA_END
}
SEXP quorlet__partial(SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__partial is not implemented yet");
  VELMORA_END
}
}
