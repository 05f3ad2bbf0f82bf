#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../filter/OUfamily.h"
#include "TestHost.h"
#include "common/Host.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"
#include "simulation/sampling.h"

namespace {

using oufamily::closeTo;
using oufamily::Family;
using oufamily::makeFilter;

const double kTol = 1e-10;

// The draw the filter must make from N(mean, cov) right after seed s.
arma::mat expectedDraw(unsigned s, const arma::mat& mean, const arma::mat& cov) {
  testhost::seed(s);
  arma::vec z(mean.n_rows);
  for (double& x : z) x = velmora::host::normRand();
  return mean + arma::chol(cov, "lower") * z;
}

Family stationary() {
  Family f;
  f.hasStart = false;  // start != theta all the same: a non-zero mean with a full covariance
  return f;
}

// A stationary filter stepped through 0.6 to 1.5, so that the state and two interval blocks are
// correlated, with the joint moments it holds before a draw.
struct Stepped {
  std::unique_ptr<oufamily::Filter> f;
  arma::mat m0, P, C, z0, W;
};

Stepped stepped() {
  Stepped s{makeFilter(stationary(), Family::nominal(), false), {}, {}, {}, {}, {}};
  OUprocess& proc = *s.f->proc;
  proc.reset(0.0);
  proc.addTime(0.6);
  proc.addTime(1.5);
  const auto& v = stateOf(proc).value;
  s.m0 = v.m;
  s.P = v.P;
  s.C = v.C;
  s.z0 = v.z;
  s.W = v.W;
  return s;
}

// draw() with what it writes to std::cerr (the matrix library's solver warnings) kept in text.
template <class F>
arma::mat capturingWarnings(F draw, std::string& text) {
  std::ostringstream warnings;
  std::streambuf* saved = std::cerr.rdbuf(warnings.rdbuf());
  const arma::mat x = draw();
  std::cerr.rdbuf(saved);
  text = warnings.str();
  return x;
}

TEST(sampling, WithoutAveragesOnlyTheStateIsDrawn) {
  for (bool hasStart : {false, true}) {
    SCOPED_TRACE(hasStart ? "known start" : "stationary start");
    Family fam;
    fam.hasStart = hasStart;
    const auto f = makeFilter(fam, Family::nominal(), false);
    OUprocess& proc = *f->proc;
    proc.reset(0.0);
    const arma::mat expected = hasStart
                                   ? stateOf(proc).value.m
                                   : expectedDraw(3, stateOf(proc).value.m, stateOf(proc).value.P);
    testhost::seed(3);
    // nothing to condition on, so the solver has nothing to warn about
    std::string warnings;
    const arma::mat x = capturingWarnings([&] { return sampleCurrent(proc); }, warnings);
    EXPECT_EQ(warnings, "");
    EXPECT_TRUE(closeTo(x, expected, kTol, 1.0));
    EXPECT_TRUE(arma::approx_equal(stateOf(proc).value.m, x, "absdiff", 0.0));
    EXPECT_TRUE(arma::size(stateOf(proc).value.P) == arma::size(2, 2) &&
                stateOf(proc).value.P.is_zero());
    EXPECT_TRUE(arma::size(stateOf(proc).value.z) == arma::size(0, 1));
    EXPECT_TRUE(arma::size(stateOf(proc).value.W) == arma::size(0, 0));
    EXPECT_TRUE(arma::size(stateOf(proc).value.C) == arma::size(0, 2));
  }
}

// Joint Gaussian of (state, averages): conditioning on a drawn block by the textbook formulas.
TEST(sampling, SampleCurrentConditionsTheAverages) {
  const Stepped s = stepped();
  OUprocess& proc = *s.f->proc;
  const arma::mat &m0 = s.m0, &P = s.P, &C = s.C, &z0 = s.z0, &W = s.W;
  const arma::mat expected = expectedDraw(8, m0, P);
  testhost::seed(8);
  const arma::mat x = sampleCurrent(proc);
  EXPECT_TRUE(closeTo(x, expected, kTol, 1.0));
  const arma::mat Pinv = arma::inv_sympd(P);
  EXPECT_TRUE(closeTo(stateOf(proc).value.z, z0 + C * Pinv * (x - m0), kTol, 1.0));
  EXPECT_TRUE(closeTo(stateOf(proc).value.W, W - C * Pinv * C.t(), kTol, 1.0));
  EXPECT_TRUE(arma::size(stateOf(proc).value.C) == arma::size(4, 2) &&
              stateOf(proc).value.C.is_zero());
  EXPECT_TRUE(stateOf(proc).value.P.is_zero());

  // Again at the same time: the state is known, the draw is its value, the averages stay, and
  // the stream still advances by one draw per component.
  const arma::mat z1 = stateOf(proc).value.z, W1 = stateOf(proc).value.W;
  testhost::seed(9);
  for (int i = 0; i < 2; ++i) velmora::host::normRand();
  const double next = velmora::host::normRand();
  testhost::seed(9);
  std::string warnings;  // a zero covariance is conditioned on without a solver warning
  const arma::mat again = capturingWarnings([&] { return sampleCurrent(proc); }, warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_TRUE(arma::approx_equal(again, x, "absdiff", 0.0));
  EXPECT_TRUE(closeTo(stateOf(proc).value.z, z1, kTol, 1.0));
  EXPECT_TRUE(closeTo(stateOf(proc).value.W, W1, kTol, 1.0));
  EXPECT_EQ(velmora::host::normRand(), next);
}

TEST(sampling, SampleHistConditionsTheState) {
  const Stepped s = stepped();
  OUprocess& proc = *s.f->proc;
  const arma::mat &m0 = s.m0, &P = s.P, &C = s.C, &z0 = s.z0, &W = s.W;
  const arma::mat expected = expectedDraw(21, z0, W);
  testhost::seed(21);
  const arma::mat y = sampleHist(proc);
  ASSERT_TRUE(arma::size(y) == arma::size(4, 1));
  EXPECT_TRUE(closeTo(y, expected, kTol, 1.0));
  const arma::mat Winv = arma::inv_sympd(W);
  EXPECT_TRUE(closeTo(stateOf(proc).value.m, m0 + C.t() * Winv * (y - z0), kTol, 1.0));
  EXPECT_TRUE(closeTo(stateOf(proc).value.P, P - C.t() * Winv * C, kTol, 1.0));
  EXPECT_TRUE(arma::approx_equal(stateOf(proc).value.z, y, "absdiff", 0.0));
  EXPECT_TRUE(arma::size(stateOf(proc).value.W) == arma::size(4, 4) &&
              stateOf(proc).value.W.is_zero());
  EXPECT_TRUE(arma::size(stateOf(proc).value.C) == arma::size(4, 2) &&
              stateOf(proc).value.C.is_zero());
}

}  // namespace
