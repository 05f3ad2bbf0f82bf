/*
 * Compares the smoothed means and standard deviations from drivermodels::history with a
 * brute-force reference at each requested output time. A Spec is built into a model, history fills
 * times, means and sds with one entry per series, and the reference is computed series by series
 * from the same Spec. When there are no output times or the parameter vector is rejected, means
 * and sds must come back empty while times still has one entry per series.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestHost.h"
#include "driverModels.h"

namespace {

using drivermodels::Spec;

const double tol = 1e-8;  // relative, with the same absolute floor

// The allowed error grows with the expected value only above 1: it is 1e-8 for an expected 0.3 and
// 5e-8 for an expected 5.
void expectNear(double actual, double expected, const std::string& what) {
  EXPECT_LE(std::abs(actual - expected), tol * std::max(1.0, std::abs(expected)))
      << what << ": " << actual << " vs " << expected;
}

Spec twoSeries() {
  Spec s;
  s.d = 2;
  s.nSeries = 3;  // series 1 has output times only
  s.obs = {{0, 0, 0.0, 0.0, 0.4, 0.1},  {0, 1, 0.0, 1.5, -0.3, 0.2}, {0, 0, 0.5, 0.5, 0.2, 0.1},
           {0, 1, 1.0, 2.5, 0.6, 0.05}, {0, 0, 1.6, 1.6, -0.1, 0.3}, {2, 1, 0.2, 0.2, 0.3, 0.2},
           {2, 0, 0.7, 1.9, -0.5, 0.1}, {2, 0, 2.4, 2.4, 0.8, 0.2}};
  s.outputTimes = {2.7, 0.25, 1.0};  // sorted in every series
  return s;
}
const arma::mat par2 = drivermodels::parameters(
    {0.1, -0.2}, arma::mat{{1.0, 0.3}, {-0.2, 0.7}}, arma::mat{{0.8, 0.0}, {0.3, 0.5}});

}  // namespace

TEST(histories, SmoothedMomentsAreTheConditionalMoments) {
  const Spec spec = twoSeries();
  const OUsuper model = spec.build();
  testhost::ConsoleSettings settings(0, 10);
  std::vector<std::vector<double>> times;
  std::vector<arma::mat> means, sds;
  drivermodels::history(model, par2, times, means, sds);
  EXPECT_EQ(testhost::captured(), "");
  ASSERT_EQ(times.size(), 3u);
  ASSERT_EQ(means.size(), 3u);
  ASSERT_EQ(sds.size(), 3u);
  const std::vector<double> sorted = {0.25, 1.0, 2.7};
  for (unsigned s = 0; s < 3; ++s) {
    EXPECT_EQ(times[s], sorted);
    // Row t of means[s] follows the sorted times, so the reference gets them sorted too; otherwise
    // its index t could mean another time.
    Spec sortedSpec = spec;
    sortedSpec.outputTimes = sorted;
    const bruteforce::Result ref = drivermodels::reference(sortedSpec, par2, s);
    ASSERT_EQ(arma::size(means[s]), arma::size(3, 2));
    ASSERT_EQ(arma::size(sds[s]), arma::size(3, 2));
    for (unsigned t = 0; t < 3; ++t)
      for (unsigned v = 0; v < 2; ++v) {
        const std::string what = "series " + std::to_string(s) + " time " +
                                 std::to_string(t) + " component " + std::to_string(v);
        expectNear(means[s](t, v), ref.smoothedMean[t](v), what + " mean");
        expectNear(sds[s](t, v), std::sqrt(ref.smoothedCov[t](v, v)), what + " sd");
      }
  }
}

TEST(histories, WithoutOutputTimesOnlyEmptyTimeVectors) {
  Spec spec = twoSeries();
  spec.outputTimes.clear();
  const OUsuper model = spec.build();
  // The outputs start with leftover entries of the wrong sizes, so the test also shows that
  // history replaces old contents.
  std::vector<std::vector<double>> times = {{1.0}};
  std::vector<arma::mat> means(2), sds(1);
  drivermodels::history(model, par2, times, means, sds);
  EXPECT_EQ(times, std::vector<std::vector<double>>(3));
  EXPECT_TRUE(means.empty());
  EXPECT_TRUE(sds.empty());
}

TEST(histories, RejectedVectorKeepsTimes) {
  const OUsuper model = twoSeries().build();
  // The drift has eigenvalues 1 and -1, which sum to 0, so its Kronecker sum is singular.
  const arma::mat bad = drivermodels::parameters({0, 0}, arma::mat{{1.0, 0.0}, {0.0, -1.0}},
                                                 arma::eye(2, 2));
  std::vector<std::vector<double>> times;
  std::vector<arma::mat> means, sds;
  drivermodels::history(model, bad, times, means, sds);
  EXPECT_EQ(times.size(), 3u);
  EXPECT_TRUE(means.empty());
  EXPECT_TRUE(sds.empty());
}
