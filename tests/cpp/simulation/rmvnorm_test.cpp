#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestHost.h"
#include "common/Host.h"
#include "simulation/rmvnorm.h"

namespace {

const double kTolExact = 1e-14;
const double kSE = 4.0;  // Monte Carlo tolerance in standard errors

std::vector<double> drawsAfterSeed(unsigned seed, unsigned count) {
  testhost::seed(seed);
  std::vector<double> z(count);
  for (double& x : z) x = velmora::host::normRand();
  return z;
}

// A degenerate covariance returns the mean exactly and still spends one draw per component.
TEST(rmvnorm, DegenerateCovarianceReturnsMeanAfterItsDraws) {
  struct Case {
    const char* name;
    arma::vec mean;
    arma::mat cov;
  };
  const std::vector<Case> cases = {
      {"zeros", arma::vec{1.5, -2.0}, arma::zeros(2, 2)},
      {"within 1e-10", arma::vec{0.1, 0.2, 0.3}, arma::mat(3, 3, arma::fill::value(-1e-10))},
      {"empty covariance", arma::vec{4.0, 5.0}, arma::mat()},
      {"empty mean", arma::vec(), arma::mat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> ref = drawsAfterSeed(11, c.mean.n_elem + 1);
    testhost::seed(11);
    const arma::vec x = rmvnorm(c.mean, c.cov);
    EXPECT_TRUE(arma::size(x) == arma::size(c.mean));
    EXPECT_TRUE(arma::approx_equal(x, c.mean, "absdiff", 0.0));
    EXPECT_EQ(velmora::host::normRand(), ref.back());
  }
}

TEST(rmvnorm, MeanPlusLowerCholeskyTimesDraws) {
  struct Case {
    arma::vec mean;
    arma::mat cov, L;  // L L' = cov, L lower triangular
  };
  const std::vector<Case> cases = {
      {arma::vec{3.0}, arma::mat(1, 1, arma::fill::value(4.0)),
       arma::mat(1, 1, arma::fill::value(2.0))},
      {arma::vec{1.0, -1.0}, arma::mat{{4.0, 2.0}, {2.0, 2.0}}, arma::mat{{2.0, 0.0}, {1.0, 1.0}}},
      {arma::vec{0.0, 0.0}, arma::mat{{1e-9, 0.0}, {0.0, 4e-12}},  // one element above 1e-10
       arma::mat{{std::sqrt(1e-9), 0.0}, {0.0, 2e-6}}},
  };
  for (const Case& c : cases) {
    const std::vector<double> z = drawsAfterSeed(5, c.mean.n_elem);
    testhost::seed(5);
    const arma::vec x = rmvnorm(c.mean, c.cov);
    const arma::vec expected = c.mean + c.L * arma::vec(z);
    EXPECT_TRUE(arma::approx_equal(x, expected, "reldiff", kTolExact)) << x << expected;
  }
}

TEST(rmvnorm, SampleMomentsApproachTheCovariance) {
  const arma::vec mean{1.0, -2.0};
  const arma::mat cov{{4.0, 2.0}, {2.0, 2.0}};
  const unsigned N = 20000;
  testhost::seed(2024);
  arma::mat X(2, N);
  for (unsigned i = 0; i < N; ++i) X.col(i) = rmvnorm(mean, cov);
  const arma::vec xbar = arma::mean(X, 1);
  const arma::mat S = arma::cov(X.t());
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_NEAR(xbar(i), mean(i), kSE * std::sqrt(cov(i, i) / N));
    for (unsigned j = 0; j < 2; ++j) {
      // Var of a sample covariance entry of a Gaussian: (s_ii s_jj + s_ij^2) / N
      const double se = std::sqrt((cov(i, i) * cov(j, j) + cov(i, j) * cov(i, j)) / N);
      EXPECT_NEAR(S(i, j), cov(i, j), kSE * se) << i << "," << j;
    }
  }
}

// A covariance of rank one (x and y always equal) has no Cholesky factor; the draw still lies on
// its support and spends its two normals.
TEST(rmvnorm, SingularCovarianceDrawsOnItsSupport) {
  const arma::mat cov{{2.0, 2.0}, {2.0, 2.0 + 1e-15}};
  for (unsigned seed = 1; seed <= 5; ++seed) {
    testhost::seed(seed);
    const arma::vec x = rmvnorm(arma::vec{1.0, -1.0}, cov);
    const double next = velmora::host::normRand();
    EXPECT_NEAR(x(0) - 1.0, x(1) + 1.0, 1e-7);
    const std::vector<double> z = drawsAfterSeed(seed, 3);
    EXPECT_EQ(next, z[2]);
  }
  // ... with the variance of the covariance along it.
  testhost::seed(7);
  const unsigned draws = 20000;
  double sum = 0.0, sumSq = 0.0;
  for (unsigned k = 0; k < draws; ++k) {
    const double x = rmvnorm(arma::vec{0.0, 0.0}, cov)(0);
    sum += x;
    sumSq += x * x;
  }
  const double var = sumSq / draws - (sum / draws) * (sum / draws);
  EXPECT_NEAR(var, 2.0, kSE * 2.0 * std::sqrt(2.0 / draws));
}

TEST(rmvnorm, InvalidCovarianceRaises) {
  auto message = [](const arma::vec& mean, const arma::mat& cov) -> std::string {
    try {
      rmvnorm(mean, cov);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  // not positive definite
  EXPECT_EQ(message(arma::vec{0.0, 0.0}, arma::mat{{1.0, 2.0}, {2.0, 1.0}}).rfind("chol():", 0),
            0u);
  // not square
  EXPECT_EQ(message(arma::vec{0.0, 0.0}, arma::ones(2, 3)).rfind("chol():", 0), 0u);
  // covariance of another size than the mean
  EXPECT_NE(message(arma::vec{0.0, 0.0}, arma::eye(3, 3)), "no error");
}

}  // namespace

// The gain cross * var^+ against the pseudo-inverse of the matrix library: invertible, with a
// zero direction, all zero, and a direction of variance below rounding. None writes a warning.
TEST(rmvnorm, ConditionalGainIsTheGainOnTheSupport) {
  const arma::mat U = {{0.6, -0.8}, {0.8, 0.6}};  // orthogonal
  struct Case {
    const char* name;
    arma::mat var;
  };
  const std::vector<Case> cases = {
      {"invertible", {{2.0, 0.3}, {0.3, 1.0}}},
      {"one zero direction", U * arma::diagmat(arma::vec{1.5, 0.0}) * U.t()},
      {"zero", arma::zeros(2, 2)},
      {"below rounding", U * arma::diagmat(arma::vec{1.0, 1e-19}) * U.t()},
  };
  const arma::mat cross = {{0.4, -0.1}, {0.2, 0.5}, {1.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream warnings;
    std::streambuf* saved = std::cerr.rdbuf(warnings.rdbuf());
    const arma::mat G = conditionalGain(cross, c.var);
    std::cerr.rdbuf(saved);
    EXPECT_EQ(warnings.str(), "");
    // The variance of the zero direction is below any tolerance: pinv drops it too.
    const arma::mat expected = cross * arma::pinv(c.var, 1e-12);
    EXPECT_TRUE(arma::approx_equal(G, expected, "absdiff", 1e-10)) << G;
  }
}
