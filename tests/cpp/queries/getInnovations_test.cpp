/*
 * Compares the innovation table of a model with the log-likelihood computed separately at the same
 * parameters. The records must sum to that log-likelihood and follow the order in which the
 * observations were given. Parameters that are rejected, or at which the filter breaks down, must
 * show up as a log-likelihood of minus infinity, while a model without observations gives exactly
 * zero.
 */
#include "queries/getInnovations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "TestHost.h"
#include "../driver/driverModels.h"

namespace {

using drivermodels::Spec;
using drivermodels::one;

const double tol = 1e-10;  // relative, with the same absolute floor
const double kLog2Pi = 1.8378770664093456;

double logLikOf(const OUsuper& model, const arma::mat& par) {
  return drivermodels::logLik(model, par);
}

using drivermodels::twoSeries;
const arma::mat par2 = drivermodels::twoSeriesParams();

TEST(getInnovations, GaussianTermsAddUpToTheLogLikelihoodInDataOrder) {
  const Spec spec = twoSeries();
  const OUsuper model = spec.build();
  const innovationTable table = getInnovations(model, par2);
  ASSERT_EQ(table.records.size(), spec.obs.size());
  double sum = 0.0;
  for (std::size_t j = 0; j < spec.obs.size(); ++j) {
    const innovationRecord& r = table.records[j];
    // Asserted first, so a record the filter did not reach ends the test before its fields enter
    // the sum.
    ASSERT_TRUE(table.reached[j]);
    EXPECT_EQ(r.observation, j);
    EXPECT_FALSE(r.degenerate);
    EXPECT_DOUBLE_EQ(r.predicted, spec.obs[j].value - r.v);
    // Log density of v under N(0, S); v = 0 and S = 1 would add -0.5 * 1.8379 = -0.9189.
    sum += -0.5 * (kLog2Pi + std::log(r.S) + r.v * r.v / r.S);
  }
  const double logLik = logLikOf(model, par2);
  EXPECT_NEAR(table.logLik, logLik, tol * std::abs(logLik));
  EXPECT_NEAR(sum, logLik, tol * std::abs(logLik));

  // The same observations given in reverse order: each record follows its observation.
  Spec reversed = spec;
  std::reverse(reversed.obs.begin(), reversed.obs.end());
  const innovationTable back = getInnovations(reversed.build(), par2);
  // Observation j sits at size - 1 - j after the reversal, so the first record must reappear as
  // the last one.
  for (std::size_t j = 0; j < spec.obs.size(); ++j)
    EXPECT_NEAR(back.records[spec.obs.size() - 1 - j].v, table.records[j].v, tol);
}

TEST(getInnovations, RejectedVectorsAndNumericalFailuresReachNothingOrPartOfTheData) {
  const OUsuper model = twoSeries().build();
  // A drift with a negative eigenvalue is rejected by the parameter space.
  const arma::mat rejected = drivermodels::parameters(
      {0.0, 0.0}, arma::mat{{-1.0, 0.0}, {0.0, 1.0}}, arma::mat{{1.0, 0.0}, {0.0, 1.0}});
  const innovationTable none = getInnovations(model, rejected);
  EXPECT_EQ(none.logLik, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::count(none.reached.begin(), none.reached.end(), true), 0);
  // Eigenvalues +-i: accepted, but the Kronecker sum is singular and the filter fails.
  const arma::mat singular = drivermodels::parameters(
      {0.0, 0.0}, arma::mat{{0.0, 1.0}, {-1.0, 0.0}}, arma::mat{{1.0, 0.0}, {0.0, 1.0}});
  // The eigenvalue pair sums to i + (-i) = 0, which makes the Kronecker sum singular. Only the
  // log-likelihood is checked here, not how many observations were reached.
  EXPECT_EQ(getInnovations(model, singular).logLik, -std::numeric_limits<double>::infinity());
}

TEST(getInnovations, EmptyModel) {
  Spec spec;
  const innovationTable table = getInnovations(spec.build(), drivermodels::parameters(
      {0.0}, one(1.0), one(1.0)));
  EXPECT_TRUE(table.records.empty());
  EXPECT_EQ(table.logLik, 0.0);
}

}  // namespace
