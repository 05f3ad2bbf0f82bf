#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OUfamily.h"
#include "transition/stepSeries.h"

namespace {

using oufamily::closeTo;

// Differences of the series against their derivatives: central, step kH in the path parameter,
// to kTolFd relative to the largest element; G = I + O(|A| dt) has differences good to about
// eps / kH absolute only, hence its floor. The expansions at A = 0 hold to O(|A| dt).
const double kH = 1e-4;
const double kTolFd = 1e-7;
const double kTolZero = 1e-9;
const double kFloorG = 1e-4;

const arma::mat kA{{0.9, 0.35}, {-0.25, 0.6}};
const arma::mat kSigma{{0.64, 0.24}, {0.24, 0.45}};
const arma::mat kdAi{{1.0, 0.0}, {0.3, 0.0}};
const arma::mat kdAj{{0.0, 0.5}, {-0.2, 1.0}};
const arma::mat kdSi{{0.2, 0.1}, {0.1, 0.0}};
const arma::mat kdSj{{0.0, 0.3}, {0.3, 0.4}};
const arma::mat kddA{{0.4, -0.1}, {0.0, 0.2}};
const arma::mat kddS{{0.1, 0.0}, {0.0, 0.05}};
const char* const kNames[] = {"G", "Qdt", "Vavg", "Cz"};

std::vector<arma::mat> parts(const stepMoments& m) { return {m.G, m.Qdt, m.Vavg, m.Cz}; }

// The drift a * (kA + x dAi + y dAj + x y ddA), the diffusion Sigma + x dSi + y dSj + x y ddS: at
// x = y = 0 the x-derivative is (a dAi, dSi) and the mixed one (a ddA, ddS).
struct Path {
  double a, dt;
  int terms;
  arma::mat A(double x, double y) const { return a * (kA + x * kdAi + y * kdAj + x * y * kddA); }
  arma::mat S(double x, double y) const { return kSigma + x * kdSi + y * kdSj + x * y * kddS; }
  std::vector<arma::mat> value(double x, double y) const {
    return parts(stepSeries(A(x, y), S(x, y), dt, terms));
  }
  // d/dx at (0, y)
  std::vector<arma::mat> dx(double y) const {
    return parts(stepSeriesD(A(0, y), S(0, y), dt, terms, a * (kdAi + y * kddA), kdSi + y * kddS));
  }
  std::vector<arma::mat> dxy() const {
    return parts(stepSeriesDD(A(0, 0), S(0, 0), dt, terms, a * kdAi, kdSi, a * kdAj, kdSj,
                              a * kddA, kddS));
  }
};

Path pathFor(double a, double c) {
  const double normA = arma::norm(a * kA, 1);
  const double dt = c / normA;
  return Path{a, dt, shortStepTerms(normA, dt)};
}

::testing::AssertionResult derivativesMatch(const Path& p) {
  const std::vector<arma::mat> d = p.dx(0), dd = p.dxy();
  const std::vector<arma::mat> up = p.value(kH, 0), down = p.value(-kH, 0);
  const std::vector<arma::mat> dUp = p.dx(kH), dDown = p.dx(-kH);
  for (int q = 0; q < 4; ++q) {
    const double floor = q == 0 ? kFloorG : 0.0;
    ::testing::AssertionResult r = closeTo(d[q], (up[q] - down[q]) / (2 * kH), kTolFd, floor);
    if (!r) return r << " in d" << kNames[q];
    r = closeTo(dd[q], (dUp[q] - dDown[q]) / (2 * kH), kTolFd, 0.0);
    if (!r) return r << " in dd" << kNames[q];
  }
  return ::testing::AssertionSuccess();
}

TEST(stepSeries, ClosedFormsDecideAboveTheThreshold) {
  EXPECT_EQ(shortStepTerms(1.0, 0.5), 0);
  EXPECT_EQ(shortStepTerms(1e3, 1e-4), 0);
  EXPECT_GT(shortStepTerms(1.0, 0.019), 0);
  EXPECT_GT(shortStepTerms(1e-300, 1e6), 0);
  EXPECT_GT(shortStepTerms(0.0, 1.0), 0);
}

// Derivatives against differences of the series themselves, for drifts from 1 down to 1e-300
// and steps from the threshold down to 1e-300 relative to the mean-reversion time.
TEST(stepSeries, DerivativesMatchDifferencesOfTheSeries) {
  for (double a : {1.0, 1e-150, 1e-300}) {
    for (double c : {0.019, 1e-3, 1e-8, 1e-300}) {
      SCOPED_TRACE("a " + std::to_string(a) + ", |A| dt " + std::to_string(c));
      const Path p = pathFor(a, c);
      ASSERT_GT(p.terms, 0);
      EXPECT_TRUE(derivativesMatch(p));
    }
  }
}

TEST(stepSeries, CheckerCatchesAWrongDerivative) {
  const Path p = pathFor(1.0, 0.01);
  // dSigma 1 % off in the derivative only: the differences of the values do not see it
  const std::vector<arma::mat> d =
      parts(stepSeriesD(p.A(0, 0), p.S(0, 0), p.dt, p.terms, p.a * kdAi, 1.01 * kdSi));
  const std::vector<arma::mat> up = p.value(kH, 0), down = p.value(-kH, 0);
  EXPECT_FALSE(closeTo(d[1], (up[1] - down[1]) / (2 * kH), kTolFd, 0.0));
}

// At A = 0 the series end after their first terms: with X the direction of A and S of Sigma,
//   dG = -dt X / 2,  dQdt = dt S - dt^2 (X Sigma + Sigma X') / 2,
//   dCz = dt S / 2 - dt^2 (X Sigma + 2 Sigma X') / 6,  dVavg = dt S / 3 - dt^2 (X Sigma + Sigma X') / 8,
//   ddG = -dt ddA / 2 + dt^2 (Xi Xj + Xj Xi) / 6.
// A drift of 1e-300 is 0 to every digit here; the closed forms would divide by it.
TEST(stepSeries, VanishingDriftHasTheExpansionAtZero) {
  const arma::mat A = 1e-300 * kA;
  for (double dt : {1e-300, 1e-3, 1.0, 1e6}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    const int terms = shortStepTerms(arma::norm(A, 1), dt);
    ASSERT_GT(terms, 0);
    const stepMoments d = stepSeriesD(A, kSigma, dt, terms, kdAi, kdSi);
    const arma::mat XS = kdAi * kSigma, SX = kSigma * kdAi.t();
    EXPECT_TRUE(closeTo(d.G, -dt * kdAi / 2, kTolZero, 0.0));
    EXPECT_TRUE(closeTo(d.Qdt, dt * kdSi - dt * dt * (XS + SX) / 2, kTolZero, 0.0));
    EXPECT_TRUE(closeTo(d.Cz, dt * kdSi / 2 - dt * dt * (XS + 2 * SX) / 6, kTolZero, 0.0));
    EXPECT_TRUE(closeTo(d.Vavg, dt * kdSi / 3 - dt * dt * (XS + SX) / 8, kTolZero, 0.0));
    const stepMoments dd = stepSeriesDD(A, kSigma, dt, terms, kdAi, kdSi, kdAj, kdSj, kddA, kddS);
    EXPECT_TRUE(closeTo(dd.G, -dt * kddA / 2 + dt * dt * (kdAi * kdAj + kdAj * kdAi) / 6,
                        kTolZero, 0.0));
    for (const arma::mat& m : parts(dd)) EXPECT_TRUE(m.is_finite());
  }
}

}  // namespace
