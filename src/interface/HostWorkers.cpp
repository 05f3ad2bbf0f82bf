// Worker threads of the host seam: a persistent TBB arena, with the thread count that
// RcppParallel::setThreadOptions() sets (RCPP_PARALLEL_NUM_THREADS), else TBB's default.
#include <RcppParallel.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "../common/Host.h"

namespace {

#if RCPP_PARALLEL_USE_TBB
// One arena for the library's life: TBB keeps its worker threads, and a pass only enqueues
// tasks instead of building an arena whose workers join milliseconds later. R's thread never
// enters it (it works beside the workers), but its slot stays reserved so that the arena asks for
// no more workers than TBB has. Never freed, so that no destructor runs against TBB at unload.
tbb::task_arena& pool() {
  static tbb::task_arena* arena = new tbb::task_arena();
  return *arena;
}
#endif

}  // namespace

namespace velmora {
namespace host {

unsigned threads() {
  const char* text = std::getenv("RCPP_PARALLEL_NUM_THREADS");
  if (text != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end != text && n > 0) return static_cast<unsigned>(n);
  }
#if RCPP_PARALLEL_USE_TBB
  const int n = tbb::this_task_arena::max_concurrency();
#else
  const int n = static_cast<int>(std::thread::hardware_concurrency());
#endif
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

void postWorkers(unsigned n, const std::function<void()>& task) {
  for (unsigned w = 0; w < n; ++w) {
#if RCPP_PARALLEL_USE_TBB
    pool().enqueue(task);
#else
    std::thread(task).detach();
#endif
  }
}

}  // namespace host
}  // namespace velmora
