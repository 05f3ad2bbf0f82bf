#include <gtest/gtest.h>

#include <cmath>

#include "FiniteDifference.h"
#include "ParamsTestUtil.h"
#include "params/OUparamspace.h"

using paramstest::col;
using paramstest::fixedSpec;
using paramstest::matClose;
using paramstest::matrixMembers;
using paramstest::recordsClose;
using paramstest::sameRecord;
using paramstest::SpaceArgs;
using paramstest::throwsWithPrefix;

namespace {

const double kRelExact = 1e-12, kAbsExact = 1e-13;  // closed forms
const double kRelFd = 1e-6, kAbsFd = 1e-8;          // central differences, step kStep
const double kStep = 1e-5;

// Deterministic, irregular coefficients in [-scale, scale].
arma::mat wiggle(unsigned rows, unsigned cols, double seed, double scale) {
  arma::mat m(rows, cols);
  for (unsigned i = 0; i < rows; ++i)
    for (unsigned j = 0; j < cols; ++j) m(i, j) = scale * std::sin(seed + 1.7 * i + 0.61 * j * j);
  return m;
}

const unsigned kNpar = 6;

// d = 2, two series, two groups: every spec depends on every parameter, P is far from I and the
// diffusion factor moves with the parameters.
OUparamspace richSpace() {
  SpaceArgs a(2, kNpar);
  a.nSeries = 2;
  a.nGroups = 2;
  a.hasExo = true;
  a.varCenter = {0.5, 1.5};
  a.theta = wiggle(4, kNpar + 1, 0.1, 1.0);  // per series
  a.groupOffset = wiggle(2, kNpar + 1, 0.2, 1.0);
  a.evAdd = wiggle(2, kNpar + 1, 0.3, 1.0);
  a.evMult = wiggle(2, kNpar + 1, 0.4, 1.0);
  a.evPow = wiggle(2, kNpar + 1, 0.5, 1.0);
  a.beta = wiggle(3, kNpar + 1, 0.6, 1.0);
  a.drift = wiggle(4, kNpar + 1, 0.7, 0.3);
  a.drift.col(kNpar) += arma::vec{1.0, 0.2, -0.1, 1.5};
  a.lhs = wiggle(4, kNpar + 1, 0.8, 0.25);
  a.lhs.col(kNpar) += arma::vec{1.2, 0.4, -0.3, 0.9};
  a.diffusion = wiggle(3, kNpar + 1, 0.9, 0.4);
  a.diffusion.col(kNpar) += arma::vec{1.0, 0.3, 0.8};
  return a.build();
}

const arma::mat kPar = col({0.3, -0.2, 0.5, 0.8, -0.4, 0.1});

// Central difference of every matrix member of f(par) in direction k; flags and varCenter from
// f(par) itself.
template <typename F>
OUparam centralDifference(F f, const arma::mat& par, unsigned k) {
  OUparam r = f(par);
  const auto mr = matrixMembers(r);
  for (size_t i = 0; i < mr.size(); ++i) {
    const auto member = [&](const arma::mat& q) {
      return arma::mat(*matrixMembers(f(q))[i].second);
    };
    *const_cast<arma::mat*>(mr[i].second) = fdcheck::centralDifference(member, par, k, kStep);
  }
  return r;
}

// The record getParams(par) with the validity flag ignored.
struct Params {
  const OUparamspace& s;
  OUparam operator()(const arma::mat& par) const {
    bool failed;
    return s.getParams(par, failed);
  }
};

// The first derivatives vanish for the flags; compare them against the parameter record's.
::testing::AssertionResult firstDerivativeMatches(const OUparamspace& s, const OUparam& dp,
                                                  unsigned k) {
  OUparam fd = centralDifference(Params{s}, kPar, k);
  fd.hasExo = dp.hasExo;  // the record's flags; beta of both is empty when hasExo is off
  return recordsClose(dp, fd, kRelFd, kAbsFd);
}

}  // namespace

// d = 1 closed forms. P = 1, L = s: Sigma = s^2, 2 s, 2. P = p, A0 = a, L = 1: drift a / p,
// -a / p^2, 2 a / p^3; Sigma = 1 / p^2, -2 / p^3, 6 / p^4.
TEST(getDParams, ScalarClosedForms) {
  const double values[] = {0.5, -1.3, 2.0};
  for (double s : values) {
    SpaceArgs a(1, 1);
    a.diffusion = {{1.0, 0.0}};
    a.drift = fixedSpec({0.7}, 1);
    const OUparamspace space = a.build();
    const arma::mat par = col({s});
    const OUparam d1 = space.getDParams(par, 0), d2 = space.getDDParams(par, 0, 0);
    EXPECT_NEAR(d1.diffusion(0, 0), 2.0 * s, kAbsExact);
    EXPECT_NEAR(d2.diffusion(0, 0), 2.0, kAbsExact);
    EXPECT_EQ(d1.drift(0, 0), 0.0);
    EXPECT_EQ(d2.drift(0, 0), 0.0);
  }
  const struct {
    double a, p;
  } cases[] = {{0.7, 1.5}, {2.0, -0.8}, {-1.0, 3.0}};
  for (const auto& c : cases) {
    SpaceArgs a(1, 1);
    a.lhs = {{1.0, 0.0}};
    a.drift = fixedSpec({c.a}, 1);
    const OUparamspace space = a.build();
    const arma::mat par = col({c.p});
    bool failed;
    const double p = c.p;
    EXPECT_NEAR(space.getParams(par, failed).drift(0, 0), c.a / p, kRelExact * std::abs(c.a / p));
    const OUparam d1 = space.getDParams(par, 0), d2 = space.getDDParams(par, 0, 0);
    const double expected[][2] = {{d1.drift(0, 0), -c.a / (p * p)},
                                  {d2.drift(0, 0), 2.0 * c.a / (p * p * p)},
                                  {d1.diffusion(0, 0), -2.0 / (p * p * p)},
                                  {d2.diffusion(0, 0), 6.0 / (p * p * p * p)}};
    for (const auto& e : expected)
      EXPECT_NEAR(e[0], e[1], std::max(kAbsExact, kRelExact * std::abs(e[1]))) << c.a << " " << p;
  }
}

// A parameter that enters only theta: its column of thetaSpec, zero drift and diffusion.
TEST(getDParams, ThetaOnlyParameter) {
  SpaceArgs a(2, 2);
  a.theta = {{3.0, 0.0, 1.0}, {-2.0, 1.0, 0.0}};
  a.drift = {{0.0, 0.5, 1.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.5, 1.0}};  // parameter 1
  const OUparam d = a.build().getDParams(col({0.4, 0.9}), 0);
  EXPECT_TRUE(matClose(d.theta, col({3.0, -2.0}), 0.0, 0.0));
  EXPECT_TRUE(matClose(d.start, col({3.0, -2.0}), 0.0, 0.0));
  EXPECT_TRUE(matClose(d.drift, arma::zeros(2, 2), 0.0, 0.0));
  EXPECT_TRUE(matClose(d.diffusion, arma::zeros(2, 2), 0.0, 0.0));
}

// Every member of the first derivative equals the central difference of getParams.
TEST(getDParams, MatchesDifferencesOfGetParams) {
  const OUparamspace s = richSpace();
  bool failed;
  const OUparam p = s.getParams(kPar, failed);
  ASSERT_EQ(p.theta.n_cols, 2u);  // the shapes under test: per-series theta, unreshaped start
  ASSERT_EQ(p.start.n_rows, 4u);
  for (unsigned k = 0; k < kNpar; ++k) {
    const OUparam dp = s.getDParams(kPar, k);
    EXPECT_TRUE(dp.hasExo && !dp.hasStart && !dp.indexByGroup);
    EXPECT_TRUE(firstDerivativeMatches(s, dp, k)) << "parameter " << k;
  }
}

// The checker is sharp enough to reject a slightly wrong drift derivative.
TEST(getDParams, CheckerCatchesAWrongDerivative) {
  const OUparamspace s = richSpace();
  OUparam wrong = s.getDParams(kPar, 0);
  ASSERT_TRUE(firstDerivativeMatches(s, wrong, 0));
  wrong.drift(0, 1) *= 1.0 + 1e-4;
  EXPECT_FALSE(firstDerivativeMatches(s, wrong, 0));
}

// Every member of the second derivative equals the central difference of getDParams; the
// result is symmetric in (k, l).
TEST(getDDParams, MatchesDifferencesOfGetDParams) {
  const OUparamspace s = richSpace();
  for (unsigned k = 0; k < kNpar; ++k)
    for (unsigned l = 0; l < kNpar; ++l) {
      const OUparam dd = s.getDDParams(kPar, k, l);
      const OUparam fd = centralDifference(
          [&](const arma::mat& par) { return s.getDParams(par, k); }, kPar, l);
      EXPECT_TRUE(recordsClose(dd, fd, kRelFd, kAbsFd)) << k << ", " << l;
      EXPECT_TRUE(recordsClose(dd, s.getDDParams(kPar, l, k), kRelExact, kAbsExact));
    }
}

// Affine members of a second derivative are zero columns of the parameter record's shapes.
TEST(getDDParams, AffineMembersAreZeroOfTheSameShape) {
  const OUparamspace s = richSpace();
  bool failed;
  const OUparam p = s.getParams(kPar, failed), dd = s.getDDParams(kPar, 1, 4);
  const auto mp = matrixMembers(p), md = matrixMembers(dd);
  for (size_t i = 0; i < mp.size(); ++i) {
    if (mp[i].first == "drift" || mp[i].first == "diffusion") continue;
    EXPECT_TRUE(matClose(*md[i].second, arma::zeros(arma::size(*mp[i].second)), 0.0, 0.0))
        << mp[i].first;
  }
  EXPECT_TRUE(matClose(dd.varCenter, s.varCenter, 0.0, 0.0));
}

// Flags follow the space; without beta rows hasExo is off and beta empty.
TEST(getDParams, FlagsAndEmptyBeta) {
  SpaceArgs a(1, 1);
  a.hasExo = true;
  a.hasStart = true;
  a.indexByGroup = true;
  a.varCenter = {2.0, 3.0};
  const OUparamspace s = a.build();
  const arma::mat par = col({0.2});
  for (const OUparam& r : {s.getDParams(par, 0), s.getDDParams(par, 0, 0)}) {
    EXPECT_FALSE(r.hasExo);
    EXPECT_TRUE(r.hasStart && r.indexByGroup);
    EXPECT_TRUE(r.beta.is_empty());
    EXPECT_TRUE(matClose(r.varCenter, arma::vec{2.0, 3.0}, 0.0, 0.0));
  }
}

TEST(getDParams, Errors) {
  const OUparamspace s = richSpace();
  const char* const bounds = "Mat::operator(): index out of bounds";
  EXPECT_TRUE(throwsWithPrefix([&] { s.getDParams(kPar, kNpar + 1); }, bounds));
  EXPECT_TRUE(throwsWithPrefix([&] { s.getDDParams(kPar, 0, kNpar + 1); }, bounds));
  EXPECT_TRUE(throwsWithPrefix([&] { s.getDDParams(kPar, kNpar + 3, 0); }, bounds));

  SpaceArgs singular(2, 1);
  singular.lhs = fixedSpec({1.0, 2.0, 2.0, 4.0}, 1);
  const OUparamspace sp = singular.build();
  EXPECT_TRUE(throwsWithPrefix([&] { sp.getDParams(col({0.0}), 0); }, "inv():"));
  EXPECT_TRUE(throwsWithPrefix([&] { sp.getDDParams(col({0.0}), 0, 0); }, "inv():"));

  SpaceArgs wide(2, 1);
  wide.evMult = arma::mat(1, 3, arma::fill::ones);
  const OUparamspace sw = wide.build();
  EXPECT_TRUE(throwsWithPrefix([&] { sw.getDParams(col({0.0}), 0); },
                               "matrix multiplication"));
  EXPECT_TRUE(throwsWithPrefix([&] { sw.getDDParams(col({0.0}), 0, 0); },
                               "matrix multiplication"));
}

// Loadings of 3 observed variables on d = 2 components, column-major: L(1,0) = p0 and
// L(2,1) = 2 p1 + 0.5 are free, the rest fixed.
TEST(getDParams, LoadingsMapAffinely) {
  const unsigned npar = 2;
  SpaceArgs a(2, npar);
  arma::mat spec = fixedSpec({1, 0, 0.3, 0, 1, 0}, npar);
  spec(1, 0) = 1.0;
  spec(5, 1) = 2.0;
  spec(5, npar) = 0.5;
  const OUparamspace s(a.nSeries, a.nGroups, a.hasStart, a.hasExo, a.indexByGroup, a.varCenter,
                       a.start, a.theta, a.groupOffset, a.drift, a.lhs, a.diffusion, a.evAdd,
                       a.evMult, a.evPow, a.beta, spec);
  const arma::mat par = col({3, 7});
  bool failed = true;
  const OUparam p = s.getParams(par, failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(matClose(p.loadings, arma::mat{{1, 0}, {3, 1}, {0.3, 14.5}}, kRelExact, kAbsExact));
  EXPECT_TRUE(matClose(s.getDParams(par, 1).loadings, arma::mat{{0, 0}, {0, 0}, {0, 2}},
                       kRelExact, kAbsExact));
  EXPECT_TRUE(matClose(s.getDDParams(par, 0, 1).loadings, arma::zeros(3, 2), kRelExact,
                       kAbsExact));
  // without a loadings specification the records carry none
  EXPECT_FALSE(a.build().getParams(par, failed).hasLoadings());
  EXPECT_TRUE(throwsWithPrefix(
      [&] {
        OUparamspace(a.nSeries, a.nGroups, a.hasStart, a.hasExo, a.indexByGroup, a.varCenter,
                     a.start, a.theta, a.groupOffset, a.drift, a.lhs, a.diffusion, a.evAdd,
                     a.evMult, a.evPow, a.beta, spec.rows(0, 4));
      },
      "the loadings specification has 5 rows"));
}

// Psi = Lp Lp' of the random levels, Lp lower by rows from its specification: the value, and
// both derivatives against differences; a specification of the wrong size, or beside loadings,
// is refused.
TEST(getDParams, LevelCovarianceIsTheSquareOfItsFactor) {
  const unsigned npar = 3;
  SpaceArgs a(2, npar);
  const arma::mat levels = wiggle(3, npar + 1, 1.1, 0.8);
  const auto space = [&](const arma::mat& levelSpec, const arma::mat& loadingsSpec) {
    return OUparamspace(a.nSeries, a.nGroups, a.hasStart, a.hasExo, a.indexByGroup, a.varCenter,
                        a.start, a.theta, a.groupOffset, a.drift, a.lhs, a.diffusion, a.evAdd,
                        a.evMult, a.evPow, a.beta, loadingsSpec, levelSpec);
  };
  const OUparamspace s = space(levels, arma::mat());
  const arma::mat par = col({0.4, -0.7, 1.3});
  bool failed = true;
  const OUparam p = s.getParams(par, failed);
  EXPECT_FALSE(failed);
  const arma::vec l = levels * arma::join_cols(arma::vec(par), arma::vec{1.0});
  const arma::mat Lp{{l(0), 0}, {l(1), l(2)}};
  EXPECT_TRUE(matClose(p.levelCov, Lp * Lp.t(), kRelExact, kAbsExact));
  for (unsigned k = 0; k < npar; ++k) {
    const OUparam fd = centralDifference(Params{s}, par, k);
    EXPECT_TRUE(matClose(s.getDParams(par, k).levelCov, fd.levelCov, kRelFd, kAbsFd)) << k;
    for (unsigned j = 0; j < npar; ++j) {
      const OUparam fdd = centralDifference(
          [&](const arma::mat& q) { return s.getDParams(q, k); }, par, j);
      EXPECT_TRUE(matClose(s.getDDParams(par, k, j).levelCov, fdd.levelCov, kRelFd, kAbsFd))
          << k << ", " << j;
    }
  }
  EXPECT_FALSE(a.build().getParams(par, failed).hasLevels());
  EXPECT_TRUE(throwsWithPrefix([&] { space(levels.rows(0, 1), arma::mat()); },
                               "the random-level specification has 2 rows"));
  EXPECT_TRUE(throwsWithPrefix([&] { space(levels, fixedSpec({1, 0, 0, 1}, npar)); },
                               "random levels with loadings are not supported"));
}

// The records of a block, formed with their shared products once, are the single records bit
// for bit, pairs in the order i outer, j inner; an empty block gives none.
TEST(getDerivativeRecords, AreTheSingleRecordsInPairOrder) {
  const OUparamspace s = richSpace();
  struct Case {
    unsigned from, to;
    bool pairs;
  } cases[] = {{0, kNpar, true}, {2, 5, true}, {1, 4, false}, {3, 3, true}};
  for (const Case& c : cases) {
    std::vector<OUparam> first, second;
    s.getDerivativeRecords(kPar, c.from, c.to, c.pairs, first, second);
    const unsigned n = c.to - c.from;
    ASSERT_EQ(first.size(), n);
    ASSERT_EQ(second.size(), c.pairs ? n * (n + 1) / 2 : 0u);
    std::size_t pair = 0;
    for (unsigned i = c.from; i < c.to; ++i) {
      EXPECT_TRUE(sameRecord(first[i - c.from], s.getDParams(kPar, i))) << i;
      for (unsigned j = i; c.pairs && j < c.to; ++j, ++pair)
        EXPECT_TRUE(sameRecord(second[pair], s.getDDParams(kPar, i, j))) << i << ", " << j;
    }
  }
  std::vector<OUparam> first, second;
  EXPECT_TRUE(throwsWithPrefix([&] { s.getDerivativeRecords(kPar, 0, kNpar + 2, false, first, second); },
                               "Mat::operator(): index out of bounds"));
}
