#include "Interface.h"

// Placeholder until the entry point is written.
extern "C" {
SEXP quorlet__hist(SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__hist is not implemented yet");
  VELMORA_END
}
SEXP quorlet__histrand(SEXP, SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__histrand is not implemented yet");
  VELMORA_END
}
}
