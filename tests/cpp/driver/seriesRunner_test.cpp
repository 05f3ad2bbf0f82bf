/*
 * Checks that runSeries gives the same bits however the series are shared among threads. The
 * helper run prepares a PassSetup, lets a PassReduction collect the results into a Pass, and runs
 * the series under a given SeriesSchedule; expectIdentical then compares that Pass with one from a
 * single-threaded run. Further tests cover numerical failure, the work threshold for using the
 * pool, an interrupt, and a whole model.pass with several host threads. Thread count and interrupt
 * request are state of the test host, so the tests that change them set them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "TestHost.h"
#include "common/Console.h"
#include "common/Host.h"
#include "driver/seriesRunner.h"
#include "driverModels.h"

namespace {

using drivermodels::Obs;
using drivermodels::Spec;

// 41 series of 0 to 12 points, instants and averages, output times: enough blocks for every
// schedule below to interleave.
Spec panel() {
  std::mt19937 gen(15u);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Spec s;
  s.d = 2;
  s.nSeries = 41;
  for (int series = 0; series < 41; ++series) {
    // 13 is prime, so any 13 consecutive series have each length from 0 to 12 once: series 0 to 3
    // have 0, 5, 10 and 2 points. Short and long series are mixed, and blocks with equally many
    // series hold unequal work.
    const int m = (series * 5) % 13;
    double t = 0.0;
    for (int k = 0; k < m; ++k) {
      t += 0.2 + unif(gen);
      // Starts advance by at least 0.2 while an average can last up to 1.3, so an average may
      // still be running when later points begin.
      const double len = unif(gen) < 0.3 ? 0.3 + unif(gen) : 0.0;
      s.obs.push_back({series, k % 2, t, t + len, unif(gen) - 0.5, 0.1 + 0.2 * unif(gen)});
    }
  }
  s.outputTimes = {0.5, 2.0, 6.5};
  return s;
}
const arma::mat par = drivermodels::parameters(
    {0.1, -0.2}, arma::mat{{1.0, 0.3}, {-0.2, 0.7}}, arma::mat{{0.8, 0.0}, {0.3, 0.5}});

struct Pass {
  double logLik = 0.0;
  std::vector<arma::mat> first, second;
  // Stays true when setupPass returns false, because run then returns before runSeries can set it.
  bool ok = true;
};

Pass run(const OUsuper& model, const arma::mat& params, unsigned kFrom, unsigned kTo,
         bool perObs, bool hessian, const SeriesSchedule& schedule) {
  Pass p;
  PassSetup setup;
  if (!model.setupPass(setup, p.logLik, params, kFrom, kTo, perObs, hessian)) return p;
  PassReduction reduction(p.logLik, p.first, p.second, setup, model.hasOutputTimes);
  p.ok = runSeries(model, setup, reduction, nullptr, schedule);
  return p;
}

// Compares bit patterns, so 0.0 and -0.0 differ, while a NaN matches a NaN with the same bits; ==
// would decide both the other way.
bool identical(const std::vector<arma::mat>& a, const std::vector<arma::mat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (arma::size(a[k]) != arma::size(b[k])) return false;
    for (arma::uword i = 0; i < a[k].n_elem; ++i)
      if (std::memcmp(&a[k](i), &b[k](i), sizeof(double)) != 0) return false;
  }
  return true;
}

void expectIdentical(const Pass& got, const Pass& want, const std::string& what) {
  EXPECT_EQ(std::memcmp(&got.logLik, &want.logLik, sizeof(double)), 0)
      << what << ": " << got.logLik << " vs " << want.logLik;
  EXPECT_EQ(got.ok, want.ok) << what;
  EXPECT_TRUE(identical(got.first, want.first)) << what;
  EXPECT_TRUE(identical(got.second, want.second)) << what;
}

SeriesSchedule schedule(unsigned threads, unsigned perTask) {
  SeriesSchedule s;
  s.threads = threads;
  s.seriesPerTask = perTask;
  s.serialWork = 0.0;  // threads however short the pass
  return s;
}

}  // namespace

TEST(runSeries, EverySchedulePassesTheSameBitsAsTheSerialPass) {
  testhost::ConsoleSettings settings(-1, 10);
  const OUsuper model = panel().build();
  struct Kind {
    const char* name;
    unsigned kFrom, kTo;
    bool perObs, hessian;
  } kinds[] = {{"histories", 0, 0, false, false},
               {"score", 0, 9, false, false},
               {"partial scores", 0, 9, true, false},
               {"Hessian of a block", 2, 7, false, true}};
  for (const Kind& k : kinds) {
    const Pass serial = run(model, par, k.kFrom, k.kTo, k.perObs, k.hessian, schedule(1, 0));
    ASSERT_EQ(serial.first.size(), 41u) << k.name;
    // The block sizes cover the automatic choice (0), single series, a size that does not divide
    // 41, and one larger than the whole panel.
    for (unsigned threads : {2u, 3u, 8u})
      for (unsigned perTask : {0u, 1u, 4u, 100u}) {
        const std::string what = std::string(k.name) + ", " + std::to_string(threads) +
                                 " threads, " + std::to_string(perTask) + " per task";
        expectIdentical(run(model, par, k.kFrom, k.kTo, k.perObs, k.hessian,
                            schedule(threads, perTask)),
                        serial, what);
      }
  }
}

TEST(runSeries, ANumericalFailureEndsThePassAsItDoesSerially) {
  testhost::ConsoleSettings settings(-1, 10);
  const OUsuper model = panel().build();
  // eigenvalues +-i: the Kronecker sum is singular, every series fails
  const arma::mat bad = drivermodels::parameters(
      {0.0, 0.0}, arma::mat{{0.0, 1.0}, {-1.0, 0.0}}, arma::mat{{1.0, 0.0}, {0.0, 1.0}});
  const Pass serial = run(model, bad, 0, 9, false, false, schedule(1, 0));
  EXPECT_FALSE(serial.ok);
  EXPECT_EQ(serial.logLik, -std::numeric_limits<double>::infinity());
  // Which series fails first can vary between threads, but the returned bits, including the minus
  // infinity, must not.
  for (unsigned perTask : {0u, 1u, 5u}) expectIdentical(run(model, bad, 0, 9, false, false, schedule(4, perTask)), serial, "failure");
}

// With blocks of automatic size, a pass whose estimated work is below the threshold never asks
// the pool for workers; one above it does. Both give the serial bits.
TEST(runSeries, ThePoolIsAskedOnlyWhenThePassHasWorkEnough) {
  testhost::ConsoleSettings settings(-1, 10);
  const OUsuper model = panel().build();
  PassSetup setup;
  double logLik = 0.0;
  ASSERT_TRUE(model.setupPass(setup, logLik, par, 0, 9, false, false));
  const double work = passWork(model, setup);
  const Pass serial = run(model, par, 0, 9, false, false, schedule(1, 0));
  // The thresholds lie 1% above and 1% below the estimated work: for a work of 100, 101 keeps the
  // pass off the pool and 99 sends it there.
  for (const double threshold : {work * 1.01, work * 0.99}) {
    SeriesSchedule s = schedule(4, 0);
    s.serialWork = threshold;
    // The count runs on from earlier passes, so it is read anew before each run and only the
    // increase matters.
    const unsigned before = testhost::postedTasks();
    expectIdentical(run(model, par, 0, 9, false, false, s), serial, "threshold");
    EXPECT_EQ(testhost::postedTasks() > before, threshold <= work) << threshold << " vs " << work;
  }
}

TEST(runSeries, AnInterruptStopsTheWorkersAndTheModelStaysUsable) {
  testhost::ConsoleSettings settings(-1, 10);
  const OUsuper model = panel().build();
  const Pass before = run(model, par, 0, 9, false, true, schedule(1, 0));
  testhost::requestInterrupt(true);
  EXPECT_THROW(run(model, par, 0, 9, false, true, schedule(4, 1)), velmora::Interrupted);
  // Cleared before the next run, which must finish normally and give the bits from before the
  // interrupt.
  testhost::requestInterrupt(false);
  expectIdentical(run(model, par, 0, 9, false, true, schedule(4, 1)), before, "after interrupt");
}

TEST(estimate, HostThreadsGiveTheSerialValuesAndTheSameProgressBar) {
  const OUsuper model = panel().build();  // grain size 1: threads whenever the host has them
  auto pass = [&](unsigned threads, std::string& printed) {
    testhost::setThreads(threads);
    testhost::ConsoleSettings settings(0, 17);
    const passResult r = model.pass(par, passRequest{0, 9, false, true});
    printed = testhost::captured();
    testhost::setThreads(1);
    // This pass returns one summed score and one Hessian, so each list holds a single matrix; ok
    // keeps its default, true.
    return Pass{r.logLik, {r.score}, {r.hessian}};
  };
  std::string serialText, threadedText;
  const Pass serial = pass(1, serialText);
  const Pass threaded = pass(6, threadedText);
  expectIdentical(threaded, serial, "a pass with 6 host threads");
  EXPECT_EQ(threadedText, serialText);
  // Without this, two empty texts would pass the comparison above.
  EXPECT_NE(serialText.find("Computing Hessian..."), std::string::npos);
}
