/*
 * Checks the score and Hessian of a model pass in two ways: against central differences, and
 * against other analytic routes to the same numbers. Each test builds the models of cases() and
 * calls run or summedScore, which turn a half-open parameter block from kFrom up to but not
 * including kTo into a passRequest. The log-likelihood is differenced to check the score, and the
 * score to check the Hessian, so the Hessian test leans on the score being right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "FiniteDifference.h"
#include "TestHost.h"
#include "driverModels.h"

namespace {

using drivermodels::Spec;
using drivermodels::one;

// Central differences with step h have error O(h^2) times third derivatives of order one.
const double tolFD = 1e-6;      // analytic vs finite differences, relative with the same floor
const double tolSame = 1e-11;   // two analytic routes to the same numbers

void expectClose(const arma::mat& actual, const arma::mat& expected, double tol,
                 const std::string& what) {
  // On a size mismatch ASSERT_EQ leaves only this helper, before the loop can index expected out
  // of range; the calling test goes on.
  ASSERT_EQ(arma::size(actual), arma::size(expected)) << what;
  for (arma::uword k = 0; k < actual.n_elem; ++k)
    EXPECT_LE(std::abs(actual(k) - expected(k)), tol * std::max(1.0, std::abs(expected(k))))
        << what << " element " << k << ": " << actual(k) << " vs " << expected(k);
}

struct Case {
  const char* name;
  Spec spec;
  arma::mat par;
};

std::vector<Case> cases() {
  Spec oneDim;
  oneDim.obs = {{0, 0, 0.5, 0.5, 0.9, 0.2}, {0, 0, 0.5, 1.7, -0.4, 0.1}, {0, 0, 2.0, 2.0, 0.1, 0.3}};
  Spec two;
  two.d = 2;
  two.nSeries = 3;  // series 1 is empty
  // In series 0 the averages over 0 to 1.5 and 1.0 to 2.5 overlap, and an instant point at 0.5
  // falls inside the first.
  two.obs = {{0, 0, 0.0, 0.0, 0.4, 0.1},  {0, 1, 0.0, 1.5, -0.3, 0.2}, {0, 0, 0.5, 0.5, 0.2, 0.1},
             {0, 1, 1.0, 2.5, 0.6, 0.05}, {2, 1, 0.2, 0.2, 0.3, 0.2},  {2, 0, 0.7, 1.9, -0.5, 0.1}};
  two.outputTimes = {1.0, 3.0};  // derivative passes must not mix histories into the sums
  return {
      {"d=1", oneDim, drivermodels::parameters({0.3}, one(0.8), one(1.1))},
      {"d=2", two,
       drivermodels::parameters({0.1, -0.2}, arma::mat{{1.0, 0.3}, {-0.2, 0.7}},
                                arma::mat{{0.8, 0.0}, {0.3, 0.5}})},
  };
}

passResult run(const OUsuper& model, const arma::mat& par, unsigned kFrom, unsigned kTo,
               bool perObsScore, bool hessian) {
  return model.pass(par, passRequest{kFrom, kTo, perObsScore, hessian});
}

arma::mat summedScore(const OUsuper& model, const arma::mat& par, unsigned kFrom, unsigned kTo) {
  return run(model, par, kFrom, kTo, false, false).score;
}

}  // namespace

TEST(passScore, MatchesCentralDifferencesOfTheLogLikelihood) {
  testhost::ConsoleSettings settings(-1, 0);
  for (const Case& c : cases()) {
    const OUsuper model = c.spec.build();
    const unsigned n = c.par.n_rows;
    const auto logLik = [&](const arma::mat& p) {
      // The scalar is wrapped as a 1 x 1 matrix because checkJacobian differences a matrix-valued
      // function. Its Jacobian has one row and n columns, so the n x 1 score is transposed for the
      // comparison.
      return arma::mat{drivermodels::logLik(model, p)};
    };
    EXPECT_TRUE(fdcheck::checkJacobian(logLik, c.par, summedScore(model, c.par, 0, n).t(), 1e-5,
                                       tolFD, 1.0))
        << c.name;
  }
}

TEST(passHessian, MatchesCentralDifferencesOfTheScore) {
  testhost::ConsoleSettings settings(-1, 0);
  for (const Case& c : cases()) {
    const OUsuper model = c.spec.build();
    const unsigned n = c.par.n_rows;
    const passResult r = run(model, c.par, 0, n, false, true);
    const arma::mat &score = r.score, &hessian = r.hessian;
    // The score is an n x 1 column, so its Jacobian is already n x n and needs no transpose.
    const auto scoreAt = [&](const arma::mat& p) { return summedScore(model, p, 0, n); };
    EXPECT_TRUE(fdcheck::checkJacobian(scoreAt, c.par, hessian, 1e-5, tolFD, 1.0)) << c.name;
    expectClose(hessian, hessian.t(), tolSame, std::string(c.name) + " symmetry");
    // Without pair records the filter carries first derivatives only; the values agree.
    expectClose(score, summedScore(model, c.par, 0, n), tolSame, c.name);
    // Exact equality: asking for derivatives must not change the log-likelihood even in the last
    // bit.
    EXPECT_EQ(r.logLik, drivermodels::logLik(model, c.par));
  }
}

TEST(passScore, BlocksAndPartialScoresAssembleTheFullScore) {
  testhost::ConsoleSettings settings(-1, 0);
  for (const Case& c : cases()) {
    const OUsuper model = c.spec.build();
    const unsigned n = c.par.n_rows;
    const arma::mat full = summedScore(model, c.par, 0, n);
    // any block is the corresponding rows of the full score
    expectClose(summedScore(model, c.par, 1, n - 1), full.rows(1, n - 2), tolSame, c.name);
    const arma::mat partial = run(model, c.par, 0, n, true, false).score;
    // The d=2 case has 6 observations over its three series, so 6 columns; the series without
    // points adds none.
    EXPECT_EQ(partial.n_cols, c.spec.obs.size()) << c.name;  // one column per observation
    expectClose(arma::sum(partial, 1), full, tolSame, c.name);
  }
}

TEST(passScore, EmptyBlockGivesEmptyResults) {
  testhost::ConsoleSettings settings(-1, 0);
  for (const Case& c : cases()) {
    const OUsuper model = c.spec.build();
    EXPECT_EQ(arma::size(run(model, c.par, 2, 2, false, false).score), arma::size(0, 1))
        << c.name;
    EXPECT_EQ(arma::size(run(model, c.par, 2, 2, true, false).score), arma::size(0, 0))
        << c.name;
    // A kFrom above kTo also counts as an empty block, although the unsigned difference 1 - 4
    // would wrap to a huge size. The log-likelihood is still computed in full.
    const passResult r = run(model, c.par, 4, 1, false, true);
    EXPECT_EQ(arma::size(r.score), arma::size(0, 1)) << c.name;
    EXPECT_EQ(arma::size(r.hessian), arma::size(0, 0)) << c.name;
    EXPECT_EQ(r.logLik, drivermodels::logLik(model, c.par)) << c.name;
  }
}
