// The checker must be able to fail: a deliberately wrong derivative is caught and named.
#include "FiniteDifference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// f(x) = (sin(x0) x1, x0^2 exp(x1), x1^3), whose Jacobian is known in closed form.
arma::mat f(const arma::mat& x) {
  return arma::mat{std::sin(x(0)) * x(1), x(0) * x(0) * std::exp(x(1)), std::pow(x(1), 3)}.t();
}
arma::mat jacobian(const arma::mat& x) {
  return {{std::cos(x(0)) * x(1), std::sin(x(0))},
          {2 * x(0) * std::exp(x(1)), x(0) * x(0) * std::exp(x(1))},
          {0.0, 3 * x(1) * x(1)}};
}
const arma::mat x0 = arma::mat{0.7, -0.4}.t();
const double kStep = 1e-5, kRel = 1e-7, kFloor = 1e-8;

}  // namespace

TEST(FiniteDifference, AcceptsTheClosedFormAndCatchesAWrongEntry) {
  EXPECT_TRUE(fdcheck::checkJacobian(f, x0, jacobian(x0), kStep, kRel, kFloor));
  arma::mat wrong = jacobian(x0);
  wrong(1, 0) *= 1.0 + 1e-4;  // a derivative wrong in the fifth digit
  const ::testing::AssertionResult res = fdcheck::checkJacobian(f, x0, wrong, kStep, kRel, kFloor);
  EXPECT_FALSE(res);
  EXPECT_NE(std::string(res.message()).find("element (1, 0)"), std::string::npos) << res.message();
  // a derivative that vanishes where it should not, and a wrong shape
  wrong = jacobian(x0);
  wrong(2, 1) = 0.0;
  EXPECT_FALSE(fdcheck::checkJacobian(f, x0, wrong, kStep, kRel, kFloor));
  EXPECT_FALSE(fdcheck::checkJacobian(f, x0, jacobian(x0).t(), kStep, kRel, kFloor));
}

// g(x) = sin(x0) x1^2 + x0 x1^3: mixed, pure and directional derivatives in closed form; the
// four-point difference is exact for the cubic part up to rounding, so only sin's terms remain.
TEST(FiniteDifference, SecondAndDirectionalDifferencesMatchClosedForms) {
  const auto g = [](const arma::mat& x) {
    return std::sin(x(0)) * x(1) * x(1) + x(0) * std::pow(x(1), 3);
  };
  const double a = x0(0), b = x0(1), h = 1e-4, rel2 = 1e-6;
  const double hessian[2][2] = {{-std::sin(a) * b * b, 2 * b * std::cos(a) + 3 * b * b},
                                {2 * b * std::cos(a) + 3 * b * b, 2 * std::sin(a) + 6 * a * b}};
  for (arma::uword i = 0; i < 2; ++i)
    for (arma::uword j = 0; j < 2; ++j)
      EXPECT_NEAR(fdcheck::secondDifference(g, x0, i, j, h), hessian[i][j],
                  rel2 * std::max(1.0, std::abs(hessian[i][j])))
          << i << ", " << j;
  const arma::mat E = arma::mat{0.3, -1.1}.t();
  EXPECT_TRUE(fdcheck::agrees(fdcheck::directionalDifference(f, x0, E, kStep), jacobian(x0) * E,
                              kRel, kFloor));
  EXPECT_NEAR(fdcheck::centralDifference(g, x0, 1, kStep), 2 * std::sin(a) * b + 3 * a * b * b,
              kRel);
}
