// Binds the core's host seam to R. Only R's main thread may touch R: elsewhere the console is a
// sink and the interrupt check is a no-op.
#include <thread>

#include "../common/Host.h"
#include "../common/MatrixLib.h"
#include <R_ext/Utils.h>
#include <Rmath.h>

namespace {

std::thread::id mainThreadId = std::this_thread::get_id();

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void checkInterruptFn(void*) { R_CheckUserInterrupt(); }

}  // namespace

namespace velmora {
namespace host {

void setMainThread() { mainThreadId = std::this_thread::get_id(); }

bool onMainThread() { return std::this_thread::get_id() == mainThreadId; }

std::ostream& console() {
  if (onMainThread()) return Rcpp::Rcout;
  thread_local NullBuffer buffer;
  thread_local std::ostream sink(&buffer);
  return sink;
}

std::ostream& warnings() {
  if (onMainThread()) return Rcpp::Rcerr;
  thread_local NullBuffer buffer;
  thread_local std::ostream sink(&buffer);
  return sink;
}

double normRand() { return norm_rand(); }

void checkInterrupt() {
  if (!onMainThread()) return;
  // R_CheckUserInterrupt longjmps on an interrupt; run it in a top-level context so that we get
  // a flag instead and can unwind the C++ frames by an exception.
  if (R_ToplevelExec(checkInterruptFn, nullptr) == FALSE) throw Interrupted();
}

}  // namespace host
}  // namespace velmora
