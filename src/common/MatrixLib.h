// The one place the core gets its matrix library from. Every translation unit of a build must see
// the same Armadillo configuration: inside the R package that is RcppArmadillo's (stream, RNG and
// class extensions), in the C++ test build the Armadillo headers RcppArmadillo ships, configured
// alike by the build (VELMORA_STANDALONE, see tests/cpp/CMakeLists.txt).
#ifndef VELMORA_COMMON_MATRIXLIB_H
#define VELMORA_COMMON_MATRIXLIB_H

#ifdef VELMORA_STANDALONE
#include <armadillo>
#else
#include <RcppArmadillo.h>
#endif

#endif
