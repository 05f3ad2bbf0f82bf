// Heap allocations of the likelihood pass. The passes reuse one filter, its tape and its scratch
// from point to point and from series to series, so the count must not grow with the number of
// points or of series: the difference between a model and one twice its size is what a point or a
// series costs.
//
// Counted by interposing the C allocator of this test executable (operator new and the matrix
// library both end in these functions). AddressSanitizer owns malloc itself and calls it from its
// start-up before this file's statics exist, so under it the count comes from the sanitizer's own
// allocation hook instead (the same allocations: every malloc, calloc, realloc, aligned or new).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <random>
#include <vector>

#include "TestHost.h"
#include "driverModels.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ASAN 1
#endif
#endif

namespace {
std::atomic<long> allocations{0};
}

#ifdef VELMORA_ASAN

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*onMalloc)(const volatile void*, std::size_t), void (*onFree)(const volatile void*));

namespace {
void countMalloc(const volatile void*, std::size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignoreFree(const volatile void*) {}
const bool hooked = __sanitizer_install_malloc_and_free_hooks(countMalloc, ignoreFree) != 0;
}  // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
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

#endif

namespace {

using drivermodels::Spec;

// nSeries series of m irregular points each, d states; with `averages` every fourth point is
// the average over the time since the point before.
Spec irregular(int nSeries, int m, bool averages, unsigned d) {
  std::mt19937 gen(23u);
  std::exponential_distribution<double> gap(4.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Spec s;
  s.d = d;
  s.nSeries = nSeries;
  for (int series = 0; series < nSeries; ++series) {
    double t = 0.0;
    for (int k = 0; k < m; ++k) {
      const double prev = t;
      t += gap(gen);
      const bool avg = averages && k % 4 == 3;
      s.obs.push_back({series, static_cast<int>(k % d), avg ? prev : t, t, unif(gen) - 0.5,
                       0.05 + 0.1 * unif(gen)});
    }
  }
  return s;
}

const arma::mat par2 = drivermodels::parameters(
    {0.1, -0.2}, arma::mat{{1.0, 0.3}, {-0.2, 0.7}}, arma::mat{{0.8, 0.0}, {0.3, 0.5}});
// three states: 3 x 3 matrices still live inside the matrices' own storage, as 2 x 2 ones do
const arma::mat par3 = drivermodels::parameters(
    {0.1, -0.2, 0.3}, arma::mat{{1.0, 0.3, 0.0}, {-0.2, 0.7, 0.1}, {0.1, 0.0, 1.2}},
    arma::mat{{0.8, 0.0, 0.0}, {0.3, 0.5, 0.0}, {0.0, 0.2, 0.6}});

enum class passKind { objective, gradient, hessian };

// Allocations of one pass (after one warm-up pass, so that lazily built statics do not count).
long countPass(const OUsuper& model, passKind kind, const arma::mat& par) {
  const unsigned P = par.n_rows;
  const passRequest request = kind == passKind::objective ? passRequest{}
                              : passRequest{0, P, false, kind == passKind::hessian};
  const auto pass = [&] { (void)model.pass(par, request); };
  pass();
  const long before = allocations.load();
  pass();
  return allocations.load() - before;
}

struct Case {
  const char* name;
  passKind kind;
  bool averages;
  unsigned d;
  double perPoint, perSeries;  // at most, per added point / per added series
};

// What remains is the growth of the tape's arrays (a few doublings between the two sizes) and of
// the pass's list of per-series results; a series of the Hessian pass also keeps its own P x P
// Hessian (and the copies the reduction of results makes of it).
const Case kCases[] = {
    {"objective, instants", passKind::objective, false, 2, 0.02, 0.1},
    {"objective, averages", passKind::objective, true, 2, 0.02, 0.1},
    {"gradient, instants", passKind::gradient, false, 2, 0.02, 0.1},
    {"gradient, averages", passKind::gradient, true, 2, 0.02, 0.1},
    {"Hessian, instants", passKind::hessian, false, 2, 0.02, 3.0},
    {"Hessian, averages", passKind::hessian, true, 2, 0.02, 3.0},
    {"Hessian, 3 states", passKind::hessian, false, 3, 0.02, 6.0},
};

TEST(passAllocations, noneGrowWithPointsOrSeries) {
  testhost::setThreads(1);
  {  // a counter that sees nothing would pass every case
    const long before = allocations.load();
    arma::mat probe(64, 64, arma::fill::randu);
    ASSERT_GT(allocations.load(), before) << "the allocation count sees no allocation";
    ASSERT_GT(probe.n_elem, 0u);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int m = 1000, S = 20;
    const arma::mat& par = c.d == 2 ? par2 : par3;
    const OUsuper shortSeries = irregular(1, m, c.averages, c.d).build();
    const OUsuper longSeries = irregular(1, 2 * m, c.averages, c.d).build();
    const OUsuper fewSeries = irregular(S, 10, c.averages, c.d).build();
    const OUsuper manySeries = irregular(2 * S, 10, c.averages, c.d).build();
    const double perPoint =
        double(countPass(longSeries, c.kind, par) - countPass(shortSeries, c.kind, par)) / m;
    const double perSeries =
        double(countPass(manySeries, c.kind, par) - countPass(fewSeries, c.kind, par)) / S;
    std::printf("%-22s %8.3f allocations per point, %8.3f per series\n", c.name, perPoint,
                perSeries);
    EXPECT_LE(perPoint, c.perPoint);
    EXPECT_LE(perSeries, c.perSeries);
  }
}

}  // namespace
