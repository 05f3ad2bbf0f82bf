#include "Interface.h"

// Placeholder until the entry point is written.
extern "C" {
SEXP quorlet__fun(SEXP, SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__fun is not implemented yet");
  VELMORA_END
}
SEXP quorlet__endopt(SEXP) {
  VELMORA_BEGIN
  throw std::runtime_error("quorlet__endopt is not implemented yet");
  VELMORA_END
}
}
