// Richardson-extrapolated differences of the objective (minus the log-likelihood) against the
// analytic score and Hessian of the log-likelihood.
#include "queries/numericalDerivatives.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "FiniteDifference.h"
#include "TestHost.h"
#include "../driver/driverModels.h"

namespace {

// (4 D(h/2) - D(h)) / 3 leaves O(h^4) of the truncation error; rounding adds eps |L| / h.
const double kStep = 1e-3, kRel = 1e-7, kFloor = 1.0;

}  // namespace

TEST(numericalDerivatives, GradientAndHessianAreMinusTheAnalyticOnes) {
  testhost::ConsoleSettings settings(-1, 0);
  const OUsuper model = drivermodels::twoSeries().build();
  const arma::mat par = drivermodels::twoSeriesParams();
  const passResult at = model.pass(par, passRequest{0, par.n_rows, false, true});
  EXPECT_TRUE(fdcheck::agrees(numericalGradient(model, par, kStep), -at.score, kRel, kFloor));
  const arma::mat numHessian = numericalHessian(model, par, kStep);
  EXPECT_TRUE(fdcheck::agrees(numHessian, -at.hessian, 1e3 * kRel, kFloor));  // fourth differences
  EXPECT_TRUE(arma::approx_equal(numHessian, numHessian.t(), "absdiff", 0.0));
}

// Progress marks: one per parameter row of the Hessian, by level; the trace of the gradient.
TEST(numericalDerivatives, MarksFollowTheLevel) {
  const OUsuper model = drivermodels::twoSeries().build();
  const arma::mat par = drivermodels::twoSeriesParams();
  const std::string stars(par.n_rows, '*');
  for (int level : {-1, 0}) {
    testhost::ConsoleSettings settings(level, 0);
    testhost::clearCaptured();
    numericalHessian(model, par, kStep);
    EXPECT_EQ(testhost::captured(), level < 0 ? "" : stars) << "level " << level;
  }
  testhost::ConsoleSettings settings(2, 0);
  testhost::clearCaptured();
  const arma::mat g = numericalGradient(model, par, kStep);
  std::ostringstream expected;
  for (arma::uword i = 0; i < g.n_rows; ++i) expected << " " << g(i, 0);
  EXPECT_EQ(testhost::captured(), expected.str());
}
