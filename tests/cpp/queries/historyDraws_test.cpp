// Histories at vectors drawn from N(par, (-G)^-1): the drawn vectors come from the host's normals
// in order, and each draw's histories are those of a plain pass at its vector.
#include "queries/historyDraws.h"

#include <gtest/gtest.h>

#include "FiniteDifference.h"
#include "TestHost.h"
#include "common/Host.h"
#include "../driver/driverModels.h"

TEST(historyDraws, DrawsArePlusFactorTimesTheHostNormalsWithTheirHistories) {
  testhost::ConsoleSettings settings(-1, 0);
  const OUsuper model = drivermodels::twoSeries().build();
  const arma::mat par = drivermodels::twoSeriesParams();
  const unsigned n = par.n_rows, ndraws = 3;
  // any lower-triangular factor; the one of the estimate is drawFactor's
  arma::mat L = 0.01 * arma::eye(n, n);
  L(3, 1) = 0.02;

  testhost::seed(5);
  const historyDraws res = drawHistories(model, par, L, ndraws);
  testhost::seed(5);
  arma::mat z(n, ndraws);
  for (unsigned d = 0; d < ndraws; ++d)
    for (unsigned k = 0; k < n; ++k) z(k, d) = velmora::host::normRand();
  EXPECT_TRUE(fdcheck::agrees(res.pars, arma::repmat(par, 1, ndraws) + L * z, 1e-14, 1.0));

  ASSERT_EQ(res.drawMeans.size(), 2u);
  std::vector<std::vector<double>> times;
  std::vector<arma::mat> means, sds;
  for (unsigned d = 0; d < ndraws; ++d) {
    drivermodels::history(model, res.pars.col(d), times, means, sds);
    for (std::size_t s = 0; s < means.size(); ++s) {
      EXPECT_TRUE(arma::approx_equal(res.drawMeans[s].slice(d), means[s], "absdiff", 0.0));
      EXPECT_TRUE(arma::approx_equal(res.drawSds[s].slice(d), sds[s], "absdiff", 0.0));
    }
  }
  // beside the draws, the histories of the last vector evaluated
  EXPECT_EQ(res.times, times);
  for (std::size_t s = 0; s < means.size(); ++s)
    EXPECT_TRUE(arma::approx_equal(res.means[s], means[s], "absdiff", 0.0));
  // without draws, the histories at par and empty arrays
  const historyDraws none = drawHistories(model, par, L, 0);
  drivermodels::history(model, par, times, means, sds);
  EXPECT_EQ(none.pars.n_cols, 0u);
  EXPECT_EQ(none.drawMeans[0].n_slices, 0u);
  for (std::size_t s = 0; s < means.size(); ++s)
    EXPECT_TRUE(arma::approx_equal(none.sds[s], sds[s], "absdiff", 0.0));
}

// (-G)^-1 for a negative definite G; the pseudo-inverse where -G is not positive definite.
TEST(historyDraws, CovarianceOfTheEstimate) {
  const arma::mat info{{2.0, 0.5}, {0.5, 1.0}};
  EXPECT_TRUE(fdcheck::agrees(covarianceOfEstimate(-info) * info, arma::eye(2, 2), 1e-14, 1.0));
  const arma::mat singular{{1.0, 1.0}, {1.0, 1.0}};
  EXPECT_TRUE(fdcheck::agrees(covarianceOfEstimate(-singular), arma::pinv(singular), 1e-14, 1.0));
}
