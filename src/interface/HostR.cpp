// Binds the core's host seam to R. Only R's main thread may touch R: elsewhere the console is a
// sink and the interrupt check is a no-op.
#include <thread>

#include "../common/Host.h"
#include "../common/MatrixLib.h"
#include "WarningCapture.h"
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

// Set by a WarningCapture for its lifetime; only the main thread reads or writes it.
std::ostream* capturedWarnings = nullptr;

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
  if (onMainThread()) return capturedWarnings ? *capturedWarnings : Rcpp::Rcerr;
  thread_local NullBuffer buffer;
  thread_local std::ostream sink(&buffer);
  return sink;
}

WarningCapture::WarningCapture() : mPrevious(capturedWarnings) { capturedWarnings = &mText; }

WarningCapture::~WarningCapture() { capturedWarnings = mPrevious; }

std::string WarningCapture::summary() const {
  std::istringstream lines(mText.str());
  std::string line, first;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (count++ == 0) first = line.compare(0, 9, "warning: ") == 0 ? line.substr(9) : line;
  }
  if (count == 0) return "";
  return count == 1 ? first : first + " (and " + std::to_string(count - 1) + " more)";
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
