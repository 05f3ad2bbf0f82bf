// The one place the core gets its matrix library from. Every translation unit of a build must see
// the same Armadillo configuration: inside the R package that is RcppArmadillo's (stream, RNG and
// class extensions), in the C++ test build the Armadillo headers RcppArmadillo ships, configured
// alike by the build (VELMORA_STANDALONE, see tests/cpp/CMakeLists.txt).
#ifndef VELMORA_COMMON_MATRIXLIB_H
#define VELMORA_COMMON_MATRIXLIB_H

#ifdef VELMORA_STANDALONE
#include <armadillo>
#else
// The matrix library's own warnings and prints would reach R's console from any thread; route
// them through the seam so that off R's main thread they are dropped (bound in HostR.cpp).
#include <ostream>
namespace velmora {
namespace host {
std::ostream& console();
std::ostream& warnings();
}  // namespace host
}  // namespace velmora
#define ARMA_COUT_STREAM velmora::host::console()
#define ARMA_CERR_STREAM velmora::host::warnings()
#include <RcppArmadillo.h>
#endif

#endif
