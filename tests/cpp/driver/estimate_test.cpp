#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.h"
#include "common/Console.h"
#include "common/Host.h"
#include "driverModels.h"

namespace {

using drivermodels::Obs;
using drivermodels::Spec;
using drivermodels::one;

const double tol = 1e-9;  // relative, with the same absolute floor
const double minusInf = -std::numeric_limits<double>::infinity();

void expectNear(double actual, double expected, const std::string& what) {
  EXPECT_LE(std::abs(actual - expected), tol * std::max(1.0, std::abs(expected)))
      << what << ": " << actual << " vs " << expected;
}

// d = 1, one series, four instants.
Spec fourInstants() {
  Spec s;
  // Equal start and end make each point an instant. d and nSeries keep their default of 1, so a
  // parameter vector has 1 + 1 + 1 = 3 elements.
  s.obs = {{0, 0, 0.5, 0.5, 0.9, 0.2}, {0, 0, 1.2, 1.2, -0.4, 0.2},
           {0, 0, 2.0, 2.0, 0.1, 0.3}, {0, 0, 3.1, 3.1, 1.5, 0.2}};
  return s;
}
// In order: theta 0.3, drift 0.8, diffusion factor 1.1, so Sigma = 1.1 * 1.1 = 1.21.
const arma::mat par1 = drivermodels::parameters({0.3}, one(0.8), one(1.1));

using drivermodels::twoSeries;
const arma::mat par2 = drivermodels::twoSeriesParams();

// A drift with eigenvalues +-i: accepted (no negative real part, determinant 1), but its
// Kronecker sum is singular, so the filter fails numerically.
const arma::mat parSingularKron = drivermodels::parameters(
    {0.0, 0.0}, arma::mat{{0.0, 1.0}, {-1.0, 0.0}}, arma::mat{{1.0, 0.0}, {0.0, 1.0}});

// A pass as the entry points make it: a failure reported on the main thread.
passResult run(const OUsuper& model, const arma::mat& par, unsigned kFrom = 0, unsigned kTo = 0,
               bool perObsScore = false, bool wantHessian = false) {
  passResult r = model.pass(par, passRequest{kFrom, kTo, perObsScore, wantHessian});
  reportIfFailed(r);
  return r;
}

}  // namespace

TEST(estimate, LogLikelihoodIsTheJointGaussianDensity) {
  struct Case {
    const char* name;
    Spec spec;
    arma::mat par;
  } cases[] = {{"d=1 instants", fourInstants(), par1}, {"d=2 averages", twoSeries(), par2}};
  for (const Case& c : cases) {
    testhost::ConsoleSettings settings(0, 10);
    const OUsuper model = c.spec.build();
    double expected = 0.0;
    for (unsigned s = 0; s < c.spec.nSeries; ++s)
      expected += drivermodels::reference(c.spec, c.par, s).logLik;
    const passResult p = run(model, c.par);
    expectNear(p.logLik, expected, c.name);
    EXPECT_EQ(testhost::captured(), "") << c.name;
  }
}

TEST(estimate, EmptySeriesContributeNothingButZeroScores) {
  Spec spec = fourInstants();
  spec.nSeries = 3;
  for (Obs& o : spec.obs) o.series = 2;  // series 0 and 1 are empty
  const OUsuper model = spec.build();
  const OUsuper single = fourInstants().build();
  testhost::ConsoleSettings settings(0, 10);
  expectNear(run(model, par1).logLik, run(single, par1).logLik, "empty series");
  const passResult d = run(model, par1, 0, 3, false, true);
  const passResult one = run(single, par1, 0, 3, false, true);
  EXPECT_TRUE(arma::approx_equal(d.score, one.score, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(d.hessian, one.hessian, "absdiff", 0.0));
}

TEST(estimate, NoSeriesOrNoPointsPrintNothing) {
  Spec none;
  none.nSeries = 0;
  Spec emptySeries;
  emptySeries.nSeries = 2;
  for (const Spec& spec : {none, emptySeries}) {
    const OUsuper model = spec.build();
    for (int level : {0, 1}) {
      testhost::ConsoleSettings settings(level, 10);
      const passResult p = run(model, par1, 0, 3, true, true);
      EXPECT_EQ(p.logLik, 0.0);
      EXPECT_EQ(testhost::captured(), "");
      EXPECT_EQ(arma::size(p.score), arma::size(3, 0));  // no observation, no score column
      EXPECT_TRUE(arma::approx_equal(p.hessian, arma::zeros(3, 3), "absdiff", 0.0));
    }
  }
}

TEST(estimate, RejectedOrSingularDriftGivesMinusInfinitySilently) {
  const Spec spec = twoSeries();
  const OUsuper model = spec.build();
  const arma::mat L = arma::eye(2, 2);
  const arma::mat cases[] = {
      drivermodels::parameters({0, 0}, arma::mat{{1.0, 0.0}, {0.0, -0.5}}, L),  // eigenvalue < 0
      drivermodels::parameters({0, 0}, arma::mat{{1.0, 0.0}, {0.0, 0.0}}, L),   // det exactly 0
  };
  for (const arma::mat& par : cases) {
    for (int level : {0, 1}) {
      testhost::ConsoleSettings settings(level, 10);
      const passResult p = run(model, par, 0, 9, true, true);
      EXPECT_EQ(p.logLik, minusInf);
      EXPECT_FALSE(p.failed);  // refused before any series ran
      EXPECT_EQ(p.score.n_cols, 0u);
      EXPECT_EQ(testhost::captured(), "");
    }
  }
}

// Which calls draw the header, at which level, with which wording.
TEST(estimate, ProgressHeaderWording) {
  const OUsuper model = fourInstants().build();
  const std::string bar = "__________\n==========\n";
  const std::string partial = "\n\nComputing partial scores...\n" + bar;
  const std::string both = "\n\nComputing partial scores and Hessian...\n" + bar;
  const std::string hessian = "\n\nComputing Hessian...\n" + bar;
  // Per-observation scores affect the wording only at level 1; at level 0 the same request with a
  // Hessian gets the plain Hessian header. The last case has an empty block and still draws it, so
  // that header hangs on the flag and the level, not on the block.
  struct Case {
    bool derivatives, perObsScore, wantHessian;
    int level;
    std::string expected;
  } cases[] = {
      {false, false, false, 0, ""},     {false, false, false, 1, ""},
      {true, false, false, 0, ""},      {true, false, false, 1, ""},
      {true, true, false, 0, ""},       {true, true, false, 1, partial},
      {true, true, false, 2, ""},       {true, true, true, 1, both},
      {true, true, true, 0, hessian},   {true, false, true, 0, hessian},
      {true, false, true, 1, hessian},  {true, false, true, 2, ""},
      {true, false, true, -1, ""},      {false, false, true, 0, hessian},
  };
  for (const Case& c : cases) {
    // The whole captured text is compared, so each case needs its own settings and must not see
    // the text of the case before.
    testhost::ConsoleSettings settings(c.level, 10);
    run(model, par1, 0, c.derivatives ? 3 : 0, c.perObsScore, c.wantHessian);
    EXPECT_EQ(testhost::captured(), c.expected)
        << "derivatives " << c.derivatives << " perObs " << c.perObsScore << " hessian "
        << c.wantHessian << " level " << c.level;
  }
}

TEST(estimate, HeaderWithoutWidthHasNoBar) {
  const OUsuper model = fourInstants().build();
  // Without width both rows of the bar are empty but keep their line breaks, which gives three
  // breaks after the title: its own and one per row.
  for (int width : {0, -5}) {
    testhost::ConsoleSettings settings(0, width);
    run(model, par1, 0, 3, false, true);
    EXPECT_EQ(testhost::captured(), "\n\nComputing Hessian...\n\n\n");
  }
}

// After point k of 4 the bar holds the least m with 4 m >= 10 k marks: 3, 5, 8, 10. A point
// whose component does not exist stops the pass there (a bounds error, not caught), so the text
// shows the bar as it stood when that point was reached.
TEST(estimate, ProgressBarGrowsWithThePoints) {
  const int marksAfter[] = {3, 5, 8, 10};
  // For k = 0 the very first point is bad, yet 3 marks are out: a point's marks are printed before
  // its component is looked up. The other order would leave 0, 3, 5 and 8.
  for (int k = 0; k < 4; ++k) {
    Spec spec = fourInstants();
    spec.obs[k].variable = 5;
    const OUsuper model = spec.build();
    testhost::ConsoleSettings settings(0, 10);
    EXPECT_THROW(run(model, par1, 0, 3, false, true), std::logic_error);
    EXPECT_EQ(testhost::captured(),
              "\n\nComputing Hessian...\n__________\n" + std::string(marksAfter[k], '='))
        << "point " << k + 1;
  }
}

TEST(estimate, InterruptChecksPerSeriesAndAbandonsThePass) {
  const Spec spec = twoSeries();
  const OUsuper model = spec.build();
  testhost::ConsoleSettings settings(0, 10);
  int before = testhost::interruptChecks();
  run(model, par2);  // no bar drawn; short series: one check at the start of each
  EXPECT_EQ(testhost::interruptChecks() - before, static_cast<int>(spec.nSeries));
  before = testhost::interruptChecks();
  run(model, par2, 0, 2, false, true);  // bar drawn: one more check when it is finished
  EXPECT_EQ(testhost::interruptChecks() - before, static_cast<int>(spec.nSeries) + 1);

  testhost::clearCaptured();
  testhost::requestInterrupt(true);
  EXPECT_THROW(model.pass(par2, passRequest{}), velmora::Interrupted);
  testhost::requestInterrupt(false);
  EXPECT_EQ(testhost::captured(), "");
  // The next pass runs as before.
  EXPECT_EQ(run(model, par2).logLik, run(model, par2).logLik);
}

// Inside a long series the check comes every 256 points at the latest (sooner by elapsed time).
TEST(estimate, InterruptChecksInsideALongSeries) {
  Spec spec;
  for (int k = 0; k < 1000; ++k) spec.obs.push_back({0, 0, 0.1 * k, 0.1 * k, 0.2, 0.1});
  const OUsuper model = spec.build();
  const int before = testhost::interruptChecks();
  run(model, par1);
  const int checks = testhost::interruptChecks() - before;
  // Integer division gives at least 1 + 3 = 4 and at most 1 + 62 = 63 checks, the 1 being the
  // check at the start of the series. The range is wide because the elapsed time may add checks.
  EXPECT_GE(checks, 1 + 1000 / 256);
  EXPECT_LE(checks, 1 + 1000 / 16);
}

TEST(estimate, NumericalFailureMarksByLevel) {
  const OUsuper model = twoSeries().build();
  struct Case {
    int level;
    std::string expected;
    int useAfter;
  } cases[] = {{-1, "", 4},
               {0, "!", 5},
               {1, "!", 5},
               {2, "Runtime error in likelihood!\n", 4},
               {5, "Runtime error in likelihood!\n", 4}};
  for (const Case& c : cases) {
    testhost::ConsoleSettings settings(c.level, 0, 4);
    const passResult p = run(model, parSingularKron);
    EXPECT_EQ(p.logLik, minusInf);
    EXPECT_EQ(testhost::captured(), c.expected) << "level " << c.level;
    EXPECT_EQ(screenUse, c.useAfter) << "level " << c.level;
  }
  // The bar is left unfinished; the mark wraps like any other.
  testhost::ConsoleSettings settings(0, 10, 10);
  run(model, parSingularKron, 0, 9, false, true);
  EXPECT_EQ(testhost::captured(), "\n\nComputing Hessian...\n__________\n\n!");
}

TEST(estimate, NumericalFailureOffTheMainThreadIsSilent) {
  const OUsuper model = twoSeries().build();
  testhost::ConsoleSettings settings(0, 10, 3);
  double logLik = 0.0;
  std::thread worker([&] { logLik = run(model, parSingularKron).logLik; });
  worker.join();
  EXPECT_EQ(logLik, minusInf);
  EXPECT_EQ(testhost::captured(), "");
  EXPECT_EQ(screenUse, 3);

  // The pass itself leaves the report to its caller, on any thread.
  EXPECT_TRUE(model.pass(parSingularKron, passRequest{}).failed);
  EXPECT_EQ(testhost::captured(), "");
  EXPECT_FALSE(model.pass(par2, passRequest{}).failed);
}

TEST(estimate, OutputsByRequest) {
  const Spec spec = twoSeries();
  const OUsuper model = spec.build();
  testhost::ConsoleSettings settings(-1, 10);
  // Plain pass with output times: smoothed means and sds, T x d per series.
  passResult p = run(model, par2);
  ASSERT_EQ(p.means.size(), 2u);
  ASSERT_EQ(p.sds.size(), 2u);
  EXPECT_EQ(arma::size(p.means[1]), arma::size(3, 2));
  EXPECT_EQ(arma::size(p.sds[0]), arma::size(3, 2));
  // Derivatives: scores (P x 1, or P x observations) and Hessians only when asked for.
  p = run(model, par2, 2, 6, false, false);
  EXPECT_TRUE(p.means.empty());
  EXPECT_EQ(arma::size(p.score), arma::size(4, 1));
  EXPECT_TRUE(p.hessian.empty());
  p = run(model, par2, 2, 6, true, true);
  EXPECT_EQ(arma::size(p.score), arma::size(4, 8));  // the series' 5 and 3 observations
  EXPECT_EQ(arma::size(p.hessian), arma::size(4, 4));
  // An empty block is no derivative request.
  p = run(model, par2, 3, 3, false, true);
  ASSERT_EQ(p.means.size(), 2u);
  EXPECT_EQ(arma::size(p.means[0]), arma::size(3, 2));
}
