/*
 * Checks what an OUprocess holds before it sees an observation: the matrices its constructor
 * derives from drift and diffusion, their parameter derivatives, and the start moments that
 * reset() writes. Parameter records come from scalarParam() or from a Family, go into the
 * constructor, and the results are read back through algebra(), stateOf() and timesOf(). Values
 * are compared with closed forms, with the Lyapunov equation or with central differences over
 * rebuilt filters. The remaining tests cover shapes when records are absent or incomplete, the
 * exceptions for singular or mismatched input, and the clearing of the smoother log. State moments
 * are read after reset(), while derivative moments are already available after construction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "BruteForce.h"
#include "FiniteDifference.h"
#include "OUfamily.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"

namespace {

using oufamily::closeTo;
using oufamily::Family;
using oufamily::kP;
using oufamily::makeFilter;
using oufamily::pairIndex;

// Closed forms to rounding; finite differences (step kH) to kTolFd relative, floor kFloor.
const double kTolExact = 1e-12;
const double kTolFd = 1e-7;
const double kFloor = 1e-3;
// For values of order one, a central difference errs by about kH squared = 1e-10 from truncation
// and about 1e-16 / 1e-5 = 1e-11 from rounding, so both stay well below kTolFd.
const double kH = 1e-5;

// Builds a 1x1 record with drift a and diffusion s. Setting start equal to theta makes the start
// deviation exactly zero, and hasStart keeps its default, under which ScalarClosedForms expects
// the stationary variance.
OUparam scalarParam(double a, double s) {
  OUparam p;
  p.drift = arma::mat(1, 1, arma::fill::value(a));
  p.diffusion = arma::mat(1, 1, arma::fill::value(s));
  p.theta = arma::mat(1, 1, arma::fill::value(0.5));
  p.start = p.theta;
  return p;
}

TEST(OUprocess, ScalarClosedForms) {
  struct Case {
    double a, s, t0;
  };
  // Worked values for the second case, a = 0.25 and s = 0.3: K = 0.5, Kinv = 2, Ainv = 4 and
  // stationary variance 0.3 / 0.5 = 0.6. The third case makes that variance tiny, 1e-3 / 14, or
  // about 7e-5.
  const std::vector<Case> cases = {{1.0, 2.0, 0.0}, {0.25, 0.3, -1.5}, {7.0, 1e-3, 4.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a = " + std::to_string(c.a) + ", s = " + std::to_string(c.s));
    const OUparam p = scalarParam(c.a, c.s);
    const std::vector<OUparam> none;
    OUprocess f(p, none, none, true, false);
    EXPECT_NEAR(f.algebra().K(0, 0), 2 * c.a, kTolExact);  // K = 2a
    EXPECT_NEAR(f.algebra().Kinv(0, 0), 1 / (2 * c.a), kTolExact);
    EXPECT_NEAR(f.algebra().Ainv(0, 0), 1 / c.a, kTolExact);
    EXPECT_EQ(f.logLik(), 0.0);
    EXPECT_EQ(f.dim(), 1u);
    EXPECT_TRUE(timesOf(f).empty());
    // Until a step is taken the current step length is infinite, which equals no finite dt, and
    // its matrices E and F are empty.
    EXPECT_EQ(f.steps().current.dt, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(f.steps().current.E.is_empty() && f.steps().current.F.is_empty());
    EXPECT_TRUE(f.logsTo(f.smoother()));
    f.reset(c.t0);
    ASSERT_EQ(timesOf(f), std::vector<double>{c.t0});
    // The tolerance scales with s / a, because a plain 1e-12 would be a loose check on the third
    // case's variance of about 7e-5.
    EXPECT_NEAR(stateOf(f).value.P(0, 0), c.s / (2 * c.a), kTolExact * c.s / c.a);
    // The size is tested first so that a wrongly empty m fails the expectation instead of throwing
    // on element access.
    EXPECT_TRUE(arma::size(stateOf(f).value.m) == arma::size(1, 1) &&
                stateOf(f).value.m(0, 0) == 0.0);
    // A single kept time has no interval behind it, so the averages have zero rows. C still has
    // one column because its columns run over the state and its rows over the averages.
    EXPECT_TRUE(arma::size(stateOf(f).value.z) == arma::size(0, 1));
    EXPECT_TRUE(arma::size(stateOf(f).value.W) == arma::size(0, 0));
    EXPECT_TRUE(arma::size(stateOf(f).value.C) == arma::size(0, 1));
  }
}

TEST(OUprocess, StationaryCovarianceSolvesLyapunov) {
  const Family fam;
  Family stat = fam;
  // Without a fixed start, reset() uses the stationary covariance, which is what the equation A V
  // + V A' = diffusion describes.
  stat.hasStart = false;
  const auto f = makeFilter(stat, Family::nominal(), false);
  f->proc->reset(0.0);
  const arma::mat& V = stateOf(*f->proc).value.P;
  const arma::mat& A = f->param.drift;
  EXPECT_TRUE(closeTo(A * V + V * A.t(), f->param.diffusion, kTolExact, 1.0));
  EXPECT_TRUE(closeTo(V, bruteforce::stationaryCov(A, f->param.diffusion), 1e-10, 1.0));
  EXPECT_TRUE(stateOf(*f->proc).value.m.is_zero());  // the start sits at the mean
  // K acts on the stacked entries of a 2x2 covariance, hence the 4x4 identity.
  EXPECT_TRUE(
      closeTo(f->proc->algebra().Kinv * f->proc->algebra().K, arma::eye(4, 4), kTolExact, 1.0));
}

TEST(OUprocess, ShapesWithoutDerivativeRecords) {
  const OUparam p = scalarParam(1.0, 1.0);
  const std::vector<OUparam> none;
  for (bool perObs : {false, true}) {
    OUprocess f(p, none, none, false, perObs);
    // With no parameters the score has no rows, but its columns still tell the two modes apart:
    // one running total, or one column per observation and so none yet.
    EXPECT_TRUE(arma::size(f.score()) == arma::size(0, perObs ? 0 : 1));
    EXPECT_TRUE(arma::size(f.hessian()) == arma::size(0, 0));
    EXPECT_FALSE(f.wantsHessian());
    EXPECT_FALSE(f.logsTo(f.smoother()));
    EXPECT_TRUE(f.algebra().dK.empty() && stateOf(f).d.empty() && stateOf(f).dd.empty());
    EXPECT_TRUE(f.algebra().expD.mExps.empty() && f.algebra().expDD.mExps.empty());
  }
}

// Second derivatives are all or nothing: unless the number of pair records is exactly the full
// count, the process behaves as if none had been given and keeps only first-order results.
TEST(OUprocess, HessianOnlyWithEveryPair) {
  const Family fam;
  const arma::vec p = Family::nominal();
  const OUparam param = fam.value(p);
  const std::vector<OUparam> d = fam.first(p);
  const std::vector<OUparam> all = fam.second(p);
  for (std::size_t size : {std::size_t(0), std::size_t(1), all.size() - 1, all.size(),
                           all.size() + 1}) {
    SCOPED_TRACE("pair records: " + std::to_string(size));
    // Filling with all[0] gives the surplus record of the last size a valid shape, so only the
    // count can make the process turn the Hessian off. The loop below then puts the proper record
    // in each slot that has one.
    std::vector<OUparam> dd(size, all[0]);
    for (std::size_t c = 0; c < std::min(size, all.size()); ++c) dd[c] = all[c];
    OUprocess f(param, d, dd, false, true);
    const bool full = size == all.size();
    EXPECT_EQ(f.wantsHessian(), full);
    EXPECT_TRUE(arma::size(f.score()) == arma::size(kP, 0));
    // The Hessian keeps its kP x kP shape even when it is not wanted, so its size does not show
    // whether second derivatives are computed; wantsHessian() does.
    EXPECT_TRUE(arma::size(f.hessian()) == arma::size(kP, kP) && f.hessian().is_zero());
    EXPECT_EQ(stateOf(f).d.size(), kP);
    EXPECT_EQ(f.algebra().expD.mExps.size(), kP);
    const std::size_t pairs = full ? all.size() : 0;
    for (std::size_t n :
         {f.algebra().ddK.size(), f.algebra().ddKinv.size(), f.algebra().ddAinv.size(),
          stateOf(f).dd.size(), f.algebra().expDD.mExps.size()})
      EXPECT_EQ(n, pairs);
  }
}

TEST(OUprocess, StartGivesZeroCovarianceAndItsDerivatives) {
  const Family fam;  // hasStart
  const auto f = makeFilter(fam, Family::nominal(), true);
  OUprocess& proc = *f->proc;
  proc.reset(1.0);
  EXPECT_TRUE(stateOf(proc).value.P.is_zero() &&
              arma::size(stateOf(proc).value.P) == arma::size(2, 2));
  // The state mean is held as a deviation from theta, so a fixed start appears as start - theta
  // and not as start itself.
  EXPECT_TRUE(closeTo(stateOf(proc).value.m, f->param.start - f->param.theta, kTolExact, 1.0));
  for (const Moments& d : stateOf(proc).d) EXPECT_TRUE(d.P.is_zero());
  for (const Moments& d : stateOf(proc).dd) EXPECT_TRUE(d.P.is_zero());
}

// Every parameter-only derivative of the constructor against differences of the quantity (first
// order) or of its first derivative (second order).
TEST(OUprocess, ConstructorDerivativesMatchFiniteDifferences) {
  Family fam;
  // A fixed start would make the covariance and its derivatives zero and leave nothing to compare;
  // the stationary covariance moves with the parameters.
  fam.hasStart = false;
  const arma::vec p0 = Family::nominal();
  // The last argument asks for the second-order records. The filters rebuilt below pass false and
  // still have first derivatives, which the second-order differences read.
  const auto base = makeFilter(fam, p0, true);
  const OUprocess& b = *base->proc;
  ASSERT_TRUE(b.wantsHessian());

  using Getter = std::function<arma::mat(const OUprocess&)>;
  // Reads one quantity and its stored derivatives, first by parameter index and second by pair
  // index. The getters return matrices by value because the filters they read in the differences
  // are temporaries that die at the end of the expression.
  struct Quantity {
    const char* name;
    Getter value;
    std::function<arma::mat(const OUprocess&, unsigned)> first;
    std::function<arma::mat(const OUprocess&, unsigned)> second;
  };
  // The covariance itself needs a reset() first, unlike its derivatives, which the getters below
  // read straight after construction. The cast is valid only for filters that were not created
  // const.
  auto stateCov = [](const OUprocess& f) {
    OUprocess& g = const_cast<OUprocess&>(f);  // a fresh filter, started here
    g.reset(0.0);
    return stateOf(g).value.P;
  };
  const std::vector<Quantity> quantities = {
      {"K", [](const OUprocess& f) { return f.algebra().K; },
       [](const OUprocess& f, unsigned k) { return f.algebra().dK[k]; },
       [](const OUprocess& f, unsigned c) { return f.algebra().ddK[c]; }},
      {"Kinv", [](const OUprocess& f) { return f.algebra().Kinv; },
       [](const OUprocess& f, unsigned k) { return f.algebra().dKinv[k]; },
       [](const OUprocess& f, unsigned c) { return f.algebra().ddKinv[c]; }},
      {"Ainv", [](const OUprocess& f) { return f.algebra().Ainv; },
       [](const OUprocess& f, unsigned k) { return f.algebra().dAinv[k]; },
       [](const OUprocess& f, unsigned c) { return f.algebra().ddAinv[c]; }},
      {"stationary covariance", stateCov,
       [](const OUprocess& f, unsigned k) { return stateOf(f).d[k].P; },
       [](const OUprocess& f, unsigned c) { return stateOf(f).dd[c].P; }},
      {"start deviation",
       [](const OUprocess& f) { return arma::mat(startDeviation(f.param().hasStart, f.param())); },
       [](const OUprocess& f, unsigned k) { return stateOf(f).d[k].m; },
       [](const OUprocess& f, unsigned c) { return stateOf(f).dd[c].m; }},
  };

  for (const Quantity& q : quantities) {
    SCOPED_TRACE(q.name);
    for (unsigned i = 0; i < kP; ++i) {
      const arma::mat fd = fdcheck::centralDifference(
          [&](const arma::vec& p) { return q.value(*makeFilter(fam, p, false)->proc); }, p0, i,
          kH);
      EXPECT_TRUE(closeTo(q.first(b, i), fd, kTolFd, kFloor)) << "parameter " << i;
      // Mixed derivatives are symmetric and stored once per pair, so j starts at i. Moving
      // parameter i in the first derivative with respect to j gives the entry at pairIndex(i, j).
      for (unsigned j = i; j < kP; ++j) {
        const arma::mat fdd = fdcheck::centralDifference(
            [&](const arma::vec& p) { return q.first(*makeFilter(fam, p, false)->proc, j); },
            p0, i, kH);
        EXPECT_TRUE(closeTo(q.second(b, pairIndex(i, j)), fdd, kTolFd, kFloor))
            << "pair " << i << ", " << j;
      }
    }
  }
}

TEST(OUprocess, SingularDriftOrKronSumRaises) {
  // The eigenvalues of K are the sums of two eigenvalues of A, so 1 + (-1) = 0 and i + (-i) = 0
  // make K singular although A can be inverted. Checking the determinant of A alone would miss the
  // first two drifts.
  const std::vector<arma::mat> drifts = {
      arma::mat{{1.0, 0.0}, {0.0, -1.0}},  // eigenvalues 1 and -1: K singular, det A = -1
      arma::mat{{0.0, 1.0}, {-1.0, 0.0}},  // eigenvalues +-i: K singular, det A = 1
      arma::mat{{1.0, 2.0}, {2.0, 4.0}},   // A singular
      arma::mat(1, 1, arma::fill::zeros),
  };
  for (const arma::mat& A : drifts) {
    OUparam p;
    p.drift = A;
    p.diffusion = arma::eye(A.n_rows, A.n_rows);
    p.theta = arma::zeros(A.n_rows, 1);
    p.start = p.theta;
    const std::vector<OUparam> none;
    try {
      OUprocess f(p, none, none, false, false);
      ADD_FAILURE() << "no error for drift\n" << A;
    } catch (const std::runtime_error& e) {
      // rfind() with position 0 matches only at the beginning, so this checks that the message
      // starts with Armadillo's inv() prefix.
      EXPECT_EQ(std::string(e.what()).rfind("inv():", 0), 0u) << e.what();
    }
  }
}

TEST(OUprocess, MismatchedShapesRaise) {
  const Family fam;
  const arma::vec p = Family::nominal();
  const std::vector<OUparam> none;
  {  // start and theta of the record
    OUparam bad = fam.value(p);
    bad.start = arma::zeros(3, 1);
    // The constructor must accept this record, since start and theta are first subtracted in
    // reset(). The derivative records below fail earlier, during construction.
    OUprocess f(bad, none, none, false, false);
    EXPECT_THROW(f.reset(0.0), std::logic_error);
  }
  const OUparam param = fam.value(p);
  {  // start and theta of a derivative record
    std::vector<OUparam> d = fam.first(p);
    d[3].theta = arma::zeros(1, 1);
    EXPECT_THROW(OUprocess(param, d, none, false, false), std::logic_error);
  }
  {  // drift derivative of the wrong size
    std::vector<OUparam> d = fam.first(p);
    d[1].drift = arma::zeros(3, 3);
    EXPECT_THROW(OUprocess(param, d, none, false, false), std::logic_error);
  }
  {  // diffusion derivative of the wrong size
    Family stat = fam;
    // With a fixed start the covariance is zero whatever the diffusion, so the stationary variant
    // is needed for the wrong diffusion derivative to matter.
    stat.hasStart = false;
    const OUparam sp = stat.value(p);
    std::vector<OUparam> d = stat.first(p);
    d[2].diffusion = arma::zeros(3, 3);
    EXPECT_THROW(OUprocess(sp, d, none, false, false), std::logic_error);
  }
}

TEST(OUprocess, ResetClearsSmootherLogAndKeepsFlag) {
  const OUparam p = scalarParam(1.0, 1.0);
  const std::vector<OUparam> none;
  for (bool smoother : {true, false}) {
    OUprocess f(p, none, none, smoother, false);
    // One item goes into each container by hand, so that the clearing is tested with logging
    // switched off as well as on.
    f.smoother().mTransforms.push_back(transformInfo{arma::eye(1, 1), arma::eye(1, 1)});
    f.smoother().mRemovedRows.push_back(1u);
    f.smoother().mRecords.push_back(recordInfo());
    f.smoother().mObservations.push_back(observationInfo());
    f.smoother().mEntries.push_back(logEntry::step);
    f.reset(0.0);
    const modifiedBrysonFrazier& s = f.smoother();
    EXPECT_TRUE(s.mTransforms.empty() && s.mRemovedRows.empty() && s.mRecords.empty() &&
                s.mObservations.empty() && s.mEntries.empty());
    // reset() empties the log but must leave the choice made at construction, or a reused filter
    // would silently start or stop logging.
    EXPECT_EQ(f.logsTo(s), smoother);
  }
}

}  // namespace
