// Worker threads of the host seam: TBB through RcppParallel, with the thread count that
// RcppParallel::setThreadOptions() sets (RCPP_PARALLEL_NUM_THREADS), else TBB's default.
#include <RcppParallel.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <thread>

#include "../common/Host.h"

namespace {

struct BodyWorker : public RcppParallel::Worker {
  const std::function<void(unsigned)>& body;
  explicit BodyWorker(const std::function<void(unsigned)>& body) : body(body) {}
  void operator()(std::size_t begin, std::size_t end) override {
    for (std::size_t w = begin; w < end; ++w) body(static_cast<unsigned>(w));
  }
};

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

void runWorkers(unsigned n, const std::function<void(unsigned)>& body) {
  if (n == 0) return;
  BodyWorker worker(body);
  // One body per index: each body takes blocks from a shared queue until none is left. Called
  // directly, TBB's loop is not re-tuned by RCPP_PARALLEL_GRAIN_SIZE.
#if RCPP_PARALLEL_USE_TBB
  RcppParallel::tbbParallelFor(0, n, worker, 1, static_cast<int>(n));
#else
  RcppParallel::parallelFor(0, n, worker, 1, static_cast<int>(n));
#endif
}

}  // namespace host
}  // namespace velmora
