// A workspace carries one filter from series to series of a pass: every series must give the
// same bits as with a filter of its own, whatever ran before it, and the tape must keep its
// memory and hold one entry per distinct step length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "TestHost.h"
#include "driver/SeriesWorkspace.h"
#include "driverModels.h"

namespace {

using drivermodels::Spec;

class NoMonitor : public PointMonitor {
 public:
  void atPoint() override {}
};

// Series 0: regular unit steps; 1: irregular, with averages; 2: empty; 3: short and irregular;
// 4: long and irregular, with averages; output times in all.
Spec mixed() {
  std::mt19937 gen(41u);
  std::exponential_distribution<double> gap(2.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Spec s;
  s.d = 2;
  s.nSeries = 5;
  const int length[] = {30, 25, 0, 4, 60};
  for (int series = 0; series < 5; ++series) {
    double t = 0.0;
    for (int k = 0; k < length[series]; ++k) {
      const double prev = t;
      t += series == 0 ? 1.0 : gap(gen);
      const bool avg = series % 3 == 1 && k % 3 == 2;
      s.obs.push_back({series, k % 2, avg ? prev : t, t, unif(gen) - 0.5, 0.05 + 0.1 * unif(gen)});
    }
  }
  s.outputTimes = {0.5, 3.0};
  return s;
}

const arma::mat par = drivermodels::parameters(
    {0.1, -0.2}, arma::mat{{1.0, 0.3}, {-0.2, 0.7}}, arma::mat{{0.8, 0.0}, {0.3, 0.5}});

bool sameBits(const SeriesResult& a, const SeriesResult& b) {
  const auto same = [](const arma::mat& x, const arma::mat& y) {
    return arma::size(x) == arma::size(y) &&
           std::equal(x.begin(), x.end(), y.begin(), [](double u, double v) {
             return std::memcmp(&u, &v, sizeof u) == 0;
           });
  };
  return std::memcmp(&a.logLik, &b.logLik, sizeof a.logLik) == 0 && same(a.first, b.first) &&
         same(a.second, b.second) && a.failed == b.failed && a.pointsReached == b.pointsReached;
}

struct PassCase {
  const char* name;
  bool derivatives, perObs, hessian;
};
const PassCase kPasses[] = {
    {"objective and histories", false, false, false},
    {"reverse-mode score", true, false, false},
    {"per-observation scores", true, true, false},
    {"Hessian", true, false, true},
};

TEST(SeriesWorkspace, ReusedFilterGivesTheBitsOfAFreshOneInAnyOrder) {
  const OUsuper model = mixed().build();
  const unsigned P = par.n_rows;
  NoMonitor monitor;
  for (const PassCase& c : kPasses) {
    SCOPED_TRACE(c.name);
    PassSetup setup;
    double logLik = 0.0;
    ASSERT_TRUE(model.setupPass(setup, logLik, par, 0, c.derivatives ? P : 0, c.perObs, c.hessian));
    std::vector<SeriesResult> fresh(model.data.size());
    for (unsigned s = 0; s < fresh.size(); ++s) model.estimateSeries(setup, s, fresh[s], monitor);
    for (const std::vector<unsigned>& order :
         {std::vector<unsigned>{0, 1, 2, 3, 4}, std::vector<unsigned>{4, 3, 2, 1, 0, 4, 1}}) {
      SeriesWorkspace work;
      for (unsigned s : order) {
        SeriesResult reused;
        model.estimateSeries(setup, s, reused, monitor, work);
        EXPECT_TRUE(sameBits(reused, fresh[s])) << "series " << s;
      }
    }
  }
}

TEST(SeriesWorkspace, TapeHoldsOneEntryPerLengthAndKeepsItsMemory) {
  const OUsuper model = mixed().build();
  PassSetup setup;
  double logLik = 0.0;
  ASSERT_TRUE(model.setupPass(setup, logLik, par, 0, par.n_rows, false, false));
  NoMonitor monitor;
  SeriesWorkspace work;
  SeriesResult result;
  // Regular: the walk starts at the output time 0.5, so one step of 0.5 and 29 of 1.
  model.estimateSeries(setup, 0, result, monitor, work);
  const adjointTape& tape = work.process->tape();
  EXPECT_EQ(tape.mLengths.size(), 2u);
  EXPECT_EQ(tape.mSteps.size(), 30u);
  model.estimateSeries(setup, 4, result, monitor, work);  // irregular: every step its own length
  EXPECT_EQ(tape.mLengths.size(), tape.mSteps.size());
  const std::size_t held = tape.bytes();
  for (unsigned s : {3u, 1u, 0u, 4u}) {
    model.estimateSeries(setup, s, result, monitor, work);
    EXPECT_EQ(tape.bytes(), held) << "series " << s;
  }
}

TEST(SeriesWorkspace, ModelKeepsItsTapesFromPassToPass) {
  // The second gradient writes into the tape the first left with the model: nothing grows, and
  // the numbers are the bits of the first.
  const OUsuper model = mixed().build();
  passRequest gradient;
  gradient.kTo = par.n_rows;
  EXPECT_EQ(model.tapes->size(), 0u);
  const passResult first = model.pass(par, gradient);
  const std::size_t kept = model.tapes->size(), held = model.tapes->bytes();
  EXPECT_GE(kept, 1u);
  EXPECT_GT(held, 0u);
  for (int call = 0; call < 2; ++call) {
    const passResult again = model.pass(par, gradient);
    EXPECT_EQ(std::memcmp(&first.logLik, &again.logLik, sizeof first.logLik), 0);
    ASSERT_EQ(arma::size(first.score), arma::size(again.score));
    EXPECT_TRUE(std::equal(first.score.begin(), first.score.end(), again.score.begin()));
    EXPECT_EQ(model.tapes->size(), kept);
    EXPECT_EQ(model.tapes->bytes(), held);
  }
  // A workspace that measures a tape of its own leaves the kept ones alone.
  PassSetup setup;
  double logLik = 0.0;
  ASSERT_TRUE(model.setupPass(setup, logLik, par, 0, par.n_rows, false, false));
  {
    SeriesWorkspace own;
    own.pooled = false;
    NoMonitor monitor;
    SeriesResult result;
    model.estimateSeries(setup, 4, result, monitor, own);
  }
  EXPECT_EQ(model.tapes->size(), kept);
}

}  // namespace
