#include "Interface.h"

// Placeholder until the entry point is written.
extern "C" {
SEXP quorlet__parallelgrad(SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__parallelgrad is not implemented yet");
  VELMORA_END
}
}
