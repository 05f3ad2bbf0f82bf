// Heap allocations of the likelihood pass, counted by interposing the C allocator of this test
// executable (operator new and the matrix library both end in these functions). The passes reuse
// one filter, its tape and its scratch from point to point and from series to series, so the
// count must not grow with the number of points or of series: the difference between a model and
// one twice its size is what a point or a series costs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <random>
#include <vector>

#include "TestHost.h"
#include "driverModels.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" {
void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, size);
  return *out == nullptr ? ENOMEM : 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
}

namespace {

using drivermodels::Spec;

// nSeries series of m irregular points each, n = 2; with `averages` every fourth point is the
// average over the time since the point before.
Spec irregular(int nSeries, int m, bool averages) {
  std::mt19937 gen(23u);
  std::exponential_distribution<double> gap(4.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Spec s;
  s.d = 2;
  s.nSeries = nSeries;
  for (int series = 0; series < nSeries; ++series) {
    double t = 0.0;
    for (int k = 0; k < m; ++k) {
      const double prev = t;
      t += gap(gen);
      const bool avg = averages && k % 4 == 3;
      s.obs.push_back({series, k % 2, avg ? prev : t, t, unif(gen) - 0.5, 0.05 + 0.1 * unif(gen)});
    }
  }
  return s;
}

const arma::mat par = drivermodels::parameters(
    {0.1, -0.2}, arma::mat{{1.0, 0.3}, {-0.2, 0.7}}, arma::mat{{0.8, 0.0}, {0.3, 0.5}});

enum class passKind { objective, gradient };

// Allocations of one pass (after one warm-up pass, so that lazily built statics do not count).
long countPass(const OUsuper& model, passKind kind) {
  const unsigned P = par.n_rows;
  const auto pass = [&] {
    double logLik = 0.0;
    arma::mat score;
    switch (kind) {
      case passKind::objective: {
        std::vector<arma::mat> first, second;
        model.estimate(logLik, first, second, par, 0, 0, false, false);
        break;
      }
      case passKind::gradient:
        model.getScore(logLik, score, par, 0, P, false);
        break;
    }
  };
  pass();
  const long before = allocations.load();
  pass();
  return allocations.load() - before;
}

struct Case {
  const char* name;
  passKind kind;
  bool averages;
  double perPoint, perSeries;  // at most, per added point / per added series
};

// What remains is the growth of the tape's arrays (a few doublings between the two sizes) and of
// the pass's list of per-series results.
const Case kCases[] = {
    {"objective, instants", passKind::objective, false, 0.02, 0.1},
    {"objective, averages", passKind::objective, true, 0.02, 0.1},
    {"gradient, instants", passKind::gradient, false, 0.02, 0.1},
    {"gradient, averages", passKind::gradient, true, 0.02, 0.1},
};

TEST(passAllocations, noneGrowWithPointsOrSeries) {
  testhost::setThreads(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int m = 1000, S = 20;
    const OUsuper shortSeries = irregular(1, m, c.averages).build();
    const OUsuper longSeries = irregular(1, 2 * m, c.averages).build();
    const OUsuper fewSeries = irregular(S, 10, c.averages).build();
    const OUsuper manySeries = irregular(2 * S, 10, c.averages).build();
    const double perPoint =
        double(countPass(longSeries, c.kind) - countPass(shortSeries, c.kind)) / m;
    const double perSeries =
        double(countPass(manySeries, c.kind) - countPass(fewSeries, c.kind)) / S;
    std::printf("%-22s %8.3f allocations per point, %8.3f per series\n", c.name, perPoint,
                perSeries);
    EXPECT_LE(perPoint, c.perPoint);
    EXPECT_LE(perSeries, c.perSeries);
  }
}

}  // namespace
