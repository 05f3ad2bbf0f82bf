#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "ParamsTestUtil.h"
#include "TestHost.h"
#include "common/Console.h"
#include "params/OUparamspace.h"

using paramstest::col;
using paramstest::fixedSpec;
using paramstest::matClose;
using paramstest::SpaceArgs;
using paramstest::throwsWithPrefix;

namespace {

const double kRel = 1e-12, kAbs = 1e-13;  // closed forms, a few roundings away

}  // namespace

TEST(OUparamspace, ConstructorCopiesEverything) {
  SpaceArgs a(2, 1);
  a.nSeries = 3;
  a.nGroups = 4;
  a.hasStart = true;
  a.hasExo = true;
  a.indexByGroup = true;
  a.varCenter = {1.0, 2.0};
  a.beta = arma::mat{{1.0, 2.0}};
  const OUparamspace s = a.build();
  EXPECT_EQ(s.nSeries, 3u);
  EXPECT_EQ(s.nGroups, 4u);
  EXPECT_TRUE(s.hasStart && s.hasExo && s.indexByGroup);
  const std::pair<const arma::mat*, const arma::mat*> pairs[] = {
      {&s.startSpec, &a.start}, {&s.thetaSpec, &a.theta}, {&s.groupOffsetSpec, &a.groupOffset},
      {&s.driftSpec, &a.drift}, {&s.lhsSpec, &a.lhs}, {&s.diffusionSpec, &a.diffusion},
      {&s.extraVarAddSpec, &a.evAdd}, {&s.extraVarMultSpec, &a.evMult},
      {&s.extraVarPowSpec, &a.evPow}, {&s.betaSpec, &a.beta}, {&s.varCenter, &a.varCenter}};
  for (const auto& p : pairs) EXPECT_TRUE(matClose(*p.first, *p.second, 0.0, 0.0));
}

// The last spec column is the constant part: thetaSpec [[1,0,0],[0,0,5]] fixes element 1 at 5.
TEST(OUparamspace, FixedElementOfTheta) {
  SpaceArgs a(2, 2);
  a.theta = {{1.0, 0.0, 0.0}, {0.0, 0.0, 5.0}};
  bool failed = true;
  const OUparam p = a.build().getParams(col({3.0, 7.0}), failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(matClose(p.theta, col({3.0, 5.0}), 0.0, 0.0));
  EXPECT_TRUE(matClose(p.start, col({3.0, 5.0}), 0.0, 0.0));  // from thetaSpec, hasStart false
  EXPECT_FALSE(p.hasStart);
}

// theta is d x nSeries when it holds one mean per series, groupOffset nGroups x nSeries; start
// is never reshaped.
TEST(OUparamspace, PerSeriesReshape) {
  struct Case {
    unsigned nSeries, thetaRows, offsetRows, thetaCols, offsetCols;
  } cases[] = {
      {3, 6, 6, 3, 3},  // per series
      {3, 2, 2, 1, 1},  // shared
      {1, 2, 2, 1, 1},
      {3, 4, 5, 1, 1},  // neither: stays a column
  };
  const unsigned d = 2, nGroups = 2, npar = 1;
  for (const Case& c : cases) {
    SpaceArgs a(d, npar);
    a.nSeries = c.nSeries;
    a.nGroups = nGroups;
    a.theta.set_size(c.thetaRows, npar + 1);
    a.groupOffset.set_size(c.offsetRows, npar + 1);
    for (unsigned r = 0; r < c.thetaRows; ++r) a.theta.row(r) = arma::rowvec{1.0 * r, 10.0};
    for (unsigned r = 0; r < c.offsetRows; ++r) a.groupOffset.row(r) = arma::rowvec{0.0, -1.0 * r};
    bool failed;
    const OUparam p = a.build().getParams(col({2.0}), failed);
    ASSERT_EQ(p.theta.n_cols, c.thetaCols) << c.thetaRows;
    ASSERT_EQ(p.groupOffset.n_cols, c.offsetCols) << c.offsetRows;
    EXPECT_EQ(p.theta.n_rows * p.theta.n_cols, c.thetaRows);
    EXPECT_EQ(p.start.n_rows, c.thetaRows);
    EXPECT_EQ(p.start.n_cols, 1u);
    for (unsigned r = 0; r < c.thetaRows; ++r) {  // column-major: rows [d s, d s + d) = series s
      EXPECT_EQ(p.theta(r), 2.0 * r + 10.0);
      EXPECT_EQ(p.start(r, 0), 2.0 * r + 10.0);
    }
    for (unsigned r = 0; r < c.offsetRows; ++r) EXPECT_EQ(p.groupOffset(r), -1.0 * r);
  }
}

// L is filled row by row; with P = I the diffusion is L L'.
TEST(OUparamspace, DiffusionFromLowerFactor) {
  const double a = 1.3, b = -0.7, c = 0.4;
  SpaceArgs s2(2, 3);
  s2.diffusion = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  bool failed;
  const OUparam p2 = s2.build().getParams(col({a, b, c}), failed);
  const arma::mat expected2 = {{a * a, a * b}, {a * b, b * b + c * c}};
  EXPECT_TRUE(matClose(p2.diffusion, expected2, kRel, kAbs));

  // d = 3, seven entries: the last one is ignored.
  SpaceArgs s3(3, 0);
  s3.diffusion = fixedSpec({1, 2, 3, 4, 5, 6, 1000}, 0);
  const OUparam p3 = s3.build().getParams(arma::mat(0, 1), failed);
  const arma::mat L = {{1, 0, 0}, {2, 3, 0}, {4, 5, 6}};
  EXPECT_TRUE(matClose(p3.diffusion, L * L.t(), kRel, kAbs));
}

// P dx = -A0 (x - theta) dt + L dW: P drift = A0 and P diffusion P' = L L'.
TEST(OUparamspace, LeftHandSideMatrix) {
  SpaceArgs a(2, 1);
  a.lhs = {{0.0, 2.0}, {0.5, 0.5}, {0.0, 1.0}, {0.0, 3.0}};  // P = [[2, 1], [0.5 + 0.5 p, 3]]
  a.drift = fixedSpec({1.0, 0.3, 0.2, 2.0}, 1);
  a.diffusion = fixedSpec({0.9, -0.2, 0.6}, 1);
  const double par = 0.4;
  bool failed;
  const OUparam p = a.build().getParams(col({par}), failed);
  const arma::mat P = {{2.0, 1.0}, {0.5 + 0.5 * par, 3.0}};
  const arma::mat A0 = {{1.0, 0.2}, {0.3, 2.0}};
  const arma::mat L = {{0.9, 0.0}, {-0.2, 0.6}};
  EXPECT_FALSE(failed);
  EXPECT_TRUE(matClose(P * p.drift, A0, kRel, kAbs));
  EXPECT_TRUE(matClose(P * p.diffusion * P.t(), L * L.t(), kRel, kAbs));
}

TEST(OUparamspace, StartAndExoSelection) {
  struct Case {
    bool hasStart, hasExo;
    unsigned betaRows;
    bool recordExo;
  } cases[] = {{false, true, 0, false}, {false, true, 2, true}, {true, false, 2, false},
               {true, true, 1, true}};
  const arma::mat par = col({2.0, -1.0});
  for (const Case& c : cases) {
    SpaceArgs a(1, 2);
    a.hasStart = c.hasStart;
    a.hasExo = c.hasExo;
    a.start = {{1.0, 1.0, 0.5}};
    a.theta = {{0.0, 3.0, 0.0}};
    a.beta = arma::mat(c.betaRows, 3, arma::fill::ones);
    bool failed;
    const OUparam p = a.build().getParams(par, failed);
    EXPECT_EQ(p.hasStart, c.hasStart);
    EXPECT_EQ(p.hasExo, c.recordExo);
    EXPECT_EQ(p.start(0, 0), c.hasStart ? 1.5 : -3.0);
    if (c.recordExo)
      EXPECT_TRUE(matClose(p.beta, arma::mat(c.betaRows, 1, arma::fill::ones) * 2.0, 0.0, 0.0));
    else
      EXPECT_TRUE(p.beta.is_empty());
  }
}

TEST(OUparamspace, FlagsVarCenterAndFirstColumnOnly) {
  SpaceArgs a(1, 1);
  a.indexByGroup = true;
  a.varCenter = {3.0, 4.0};
  a.theta = {{1.0, 0.0}};
  bool failed;
  const OUparam p = a.build().getParams(arma::mat{{2.0, 100.0}}, failed);
  EXPECT_TRUE(p.indexByGroup);
  EXPECT_TRUE(matClose(p.varCenter, arma::vec{3.0, 4.0}, 0.0, 0.0));
  EXPECT_EQ(p.theta(0, 0), 2.0);
}

// A drift with an eigenvalue of negative real part is flagged (0 is not negative); a singular
// one only with a stationary start, which it cannot have.
TEST(OUparamspace, NegativeEigenvalueSetsFailed) {
  struct Case {
    std::vector<double> drift;  // column-major
    bool hasStart, failed;
  } cases[] = {{{1, 0, 0, -0.5}, true, true},  {{1, 0, 0, -0.5}, false, true},
               {{1, 0, 0, 0}, false, true},    {{1, 0, 0, 0}, true, false},
               {{0, 0, -1, 0}, true, false},   // a trend
               {{2, 0, 3, 1}, false, false},
               {{-0.1, 1, -1, -0.1}, false, true},  // -0.1 +- i
               {{0, 1, -1, 0}, false, false}};      // +-i
  for (const Case& c : cases) {
    SpaceArgs a(2, 0);
    a.hasStart = c.hasStart;
    a.drift = fixedSpec(c.drift, 0);
    bool failed = !c.failed;
    const OUparam p = a.build().getParams(arma::mat(0, 1), failed);
    EXPECT_EQ(failed, c.failed) << c.drift[0] << " " << c.drift[3] << " start " << c.hasStart;
    EXPECT_TRUE(matClose(p.drift, arma::reshape(arma::mat(arma::vec(c.drift)), 2, 2), 0, 0));
    EXPECT_TRUE(matClose(p.diffusion, arma::eye(2, 2), 0.0, 0.0));  // complete when failed
  }
}

TEST(OUparamspace, InvalidDriftMessageByLevel) {
  SpaceArgs a(2, 0);
  a.drift = fixedSpec({1.5, 0.25, 0.0, -0.5}, 0);
  const OUparamspace s = a.build();
  std::ostringstream matrixPrint;
  matrixPrint << arma::mat{{1.5, 0.0}, {0.25, -0.5}};
  const std::string full = "\nMatrix not valid:" + matrixPrint.str() + "\n";
  const struct {
    int level;
    std::string text;
  } cases[] = {{-1, ""}, {0, ""}, {1, ""}, {2, "Matrix not valid\n"}, {3, full}, {6, full}};
  for (const auto& c : cases) {
    testhost::ConsoleSettings settings(c.level, 80);
    bool failed = false;
    s.getParams(arma::mat(0, 1), failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(testhost::captured(), c.text) << "level " << c.level;
  }

  // A valid drift prints nothing even at the highest level.
  testhost::ConsoleSettings settings(6, 80);
  bool failed = true;
  SpaceArgs(2, 0).build().getParams(arma::mat(0, 1), failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(testhost::captured(), "");
}

// Off the main thread the message is dropped; the result is the same.
TEST(OUparamspace, WorkerThreadPrintsNothing) {
  SpaceArgs a(1, 0);
  a.drift = fixedSpec({-1.0}, 0);
  const OUparamspace s = a.build();
  testhost::ConsoleSettings settings(3, 80);
  bool failed = false;
  OUparam p;
  std::thread worker([&] { p = s.getParams(arma::mat(0, 1), failed); });
  worker.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(p.drift(0, 0), -1.0);
  EXPECT_EQ(testhost::captured(), "");
}

// A spec with the wrong number of columns fails in its product; an unused spec is not read.
TEST(OUparamspace, WrongSpecColumnCount) {
  const arma::mat w(1, 4, arma::fill::ones);  // npar = 1 needs 2 columns
  const struct {
    const char* name;
    std::function<void(SpaceArgs&)> edit;
    bool raises;
  } cases[] = {
      {"theta", [&](SpaceArgs& a) { a.theta = w; }, true},
      {"groupOffset", [&](SpaceArgs& a) { a.groupOffset = w; }, true},
      {"extraVarAdd", [&](SpaceArgs& a) { a.evAdd = w; }, true},
      {"extraVarMult", [&](SpaceArgs& a) { a.evMult = w; }, true},
      {"extraVarPow", [&](SpaceArgs& a) { a.evPow = w; }, true},
      {"drift", [&](SpaceArgs& a) { a.drift = w; }, true},
      {"start", [&](SpaceArgs& a) { a.hasStart = true; a.start = w; }, true},
      {"beta", [&](SpaceArgs& a) { a.hasExo = true; a.beta = w; }, true},
      {"diffusion", [&](SpaceArgs& a) { a.diffusion = w; }, true},
      {"lhs", [&](SpaceArgs& a) { a.lhs = w; }, true},
      {"unused start", [&](SpaceArgs& a) { a.start = w; }, false},
      {"unused beta", [&](SpaceArgs& a) { a.beta = w; }, false},
  };
  for (const auto& c : cases) {
    SpaceArgs a(1, 1);
    c.edit(a);
    const OUparamspace s = a.build();
    bool failed;
    if (c.raises)
      EXPECT_TRUE(throwsWithPrefix([&] { s.getParams(col({0.5}), failed); },
                                   "matrix multiplication"))
          << c.name;
    else
      EXPECT_NO_THROW(s.getParams(col({0.5}), failed)) << c.name;
  }
}

TEST(OUparamspace, TooFewDiffusionEntries) {
  SpaceArgs a(2, 0);
  a.diffusion = fixedSpec({1.0, 0.0}, 0);  // d = 2 needs three
  bool failed;
  EXPECT_TRUE(throwsWithPrefix([&] { a.build().getParams(arma::mat(0, 1), failed); },
                               "Mat::operator(): index out of bounds"));
}

// A left-hand side the solver cannot use raises its error. (An exactly singular P is handed to
// the solver's approximate fallback, so the unsolvable case here is a non-finite P.)
TEST(OUparamspace, UnsolvableLeftHandSide) {
  SpaceArgs a(2, 0);
  a.lhs = fixedSpec({1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0}, 0);
  bool failed;
  EXPECT_TRUE(throwsWithPrefix([&] { a.build().getParams(arma::mat(0, 1), failed); },
                               "solve():"));
}
