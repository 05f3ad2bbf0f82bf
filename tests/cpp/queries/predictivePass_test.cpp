/*
 * Checks predictions against the smoothed histories the model computes itself. One model carries
 * its output times and supplies the reference; a second, stripped of them, receives the same times
 * through the call, both as single rows and as a list per series. A rejected parameter vector must
 * be flagged as failed and leave NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "TestHost.h"
#include "queries/predictivePass.h"
#include "../driver/driverModels.h"

namespace {

const double tol = 1e-10;

}  // namespace

// An instant of a component that conditions nothing is that component's smoothed state, and
// output times per series give the model's own histories.
TEST(predictivePass, InstantsAndOutputTimesAreTheSmoothedHistories) {
  const drivermodels::Spec spec = drivermodels::twoSeries();
  const OUsuper withTimes = spec.build();
  drivermodels::Spec bare = spec;
  bare.outputTimes.clear();
  const OUsuper model = bare.build();
  const arma::mat par = drivermodels::twoSeriesParams();
  testhost::ConsoleSettings settings(0, 10);
  std::vector<std::vector<double>> times;
  std::vector<arma::mat> means, sds;
  drivermodels::history(withTimes, par, times, means, sds);

  std::vector<predictionRow> rows;
  // Time varies fastest, then variable, then series; equal start and end times make each row an
  // instant.
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < 2; ++k)
      for (double t : spec.outputTimes) rows.push_back({s, k, t, t});
  const std::vector<std::vector<double>> perSeries(2, spec.outputTimes);
  const predictionTable table = getPredictions(model, par, rows, &perSeries);
  EXPECT_FALSE(table.failed);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    // Holds only while the spec has three output times: row 7 is then series 1, variable 0, time
    // index 1.
    const std::size_t t = j % 3;
    const predictionRow& r = rows[j];
    EXPECT_NEAR(table.mean[j], means[r.series](t, r.variable), tol) << "row " << j;
    // The table reports variances but the histories standard deviations, hence the square.
    EXPECT_NEAR(table.var[j], std::pow(sds[r.series](t, r.variable), 2), tol) << "row " << j;
  }
  for (unsigned s = 0; s < 2; ++s) {
    // Sizes are asserted first because subtracting matrices of different shape throws in
    // Armadillo.
    ASSERT_EQ(arma::size(table.means[s]), arma::size(means[s]));
    EXPECT_LT(arma::abs(table.means[s] - means[s]).max(), tol);
    EXPECT_LT(arma::abs(table.sds[s] - sds[s]).max(), tol);
  }
  EXPECT_EQ(testhost::captured(), "");
}

TEST(predictivePass, RejectedVectorGivesNoValues) {
  const OUsuper model = drivermodels::twoSeries().build();
  const arma::mat bad = drivermodels::parameters({0, 0}, arma::mat{{1.0, 0.0}, {0.0, -1.0}},
                                                 arma::eye(2, 2));
  testhost::ConsoleSettings settings(-1, 10);
  const predictionTable table = getPredictions(model, bad, {{0, 0, 1.0, 1.0}});
  EXPECT_TRUE(table.failed);
  EXPECT_TRUE(std::isnan(table.mean[0]));
}
