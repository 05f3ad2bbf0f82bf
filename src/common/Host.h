// The seam between the core and its host. The core never calls R; everything it needs from the
// host goes through these functions. The R package binds them in src/interface/HostR.cpp,
// the C++ test build in tests/cpp/support/HostTest.cpp.
//
// Off the host's main thread console() is a sink that drops everything and checkInterrupt() does
// nothing, so code that may run on a worker can print and poll without harm.
#ifndef VELMORA_COMMON_HOST_H
#define VELMORA_COMMON_HOST_H

#include <functional>
#include <ostream>

namespace velmora {

// Thrown by checkInterrupt() when the user asked to stop. Deliberately not a std::exception:
// handlers that absorb numerical failures (std::runtime_error) must let it through.
struct Interrupted {};

namespace host {

std::ostream& console();  // the host's standard output (R console); a sink off the main thread
double normRand();        // one standard normal draw from the host's generator (main thread only)
void checkInterrupt();    // throws Interrupted if the user asked to stop; no-op off the main thread
bool onMainThread();

// Worker threads for passes over blocks of series, made by the host at their first use and kept
// (a pool), so a pass pays no thread start. threads() is the number the host allows (at least 1).
// postWorkers(n, task) hands task to n of the pool's threads and returns at once; each of them
// calls task() once, off the main thread, as soon as it is free. A task must not throw and must
// not touch the host. WorkerGroup (WorkerGroup.h) gives a pass a safe end over this.
unsigned threads();
void postWorkers(unsigned n, const std::function<void()>& task);

}  // namespace host
}  // namespace velmora

#endif
