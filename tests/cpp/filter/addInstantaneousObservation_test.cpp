/*
 * Tests how one point observation of a state component updates the log-likelihood, its
 * derivatives, the joint moments and the smoother log. A Case becomes a seriesPoint through
 * pointFor(), makeProblem() supplies random but reproducible moments, and the shared checkers
 * build a process, apply the update and compare it with Gaussian conditioning or finite
 * differences. Later tests treat the branch with zero innovation variance, the score layout,
 * console output and exceptions. Several of them pick table rows by position, so the order of
 * those tables matters.
 */
#include <gtest/gtest.h>

#include "filterTestAccess.h"

#include <limits>
#include <sstream>

#include "ObservationProblem.h"
#include "TestHost.h"
#include "common/Console.h"

using namespace obsproblem;

namespace {

// Gives the member function the signature of Update, so the shared checkers can call it.
void instantaneous(OUprocess& p, const seriesPoint& pt) { p.addInstantaneousObservation(pt); }

// Kept times 0, 0.6, 1.5: two interval-average blocks ride along as passive partners.
const std::vector<double> kTimes = {0.0, 0.6, 1.5};

// One choice of variance rule and column lookup. A group of -1 means no group, w becomes the
// variance input, and indexByGroup selects whether the variance tables are read at the group or at
// the variable.
struct Case {
  const char* what;
  int series, variable, group;
  double w;
  bool indexByGroup;
};

// Observation-variance rules and per-series columns.
const Case kCases[] = {
    {"no group: variance input is the variance", 1, 0, -1, 2.5, false},
    {"no group, zero input: predicted variance only", 0, 1, -1, 0.0, false},
    {"no group, negative input adds nothing", 1, 1, -1, -0.4, false},
    {"group, scaled by the variance covariate, index by variable", 1, 1, 1, 0.7, false},
    {"group, scaled, index by group", 0, 0, 2, 3.0, true},
    {"group, non-positive input: additive term only", 1, 0, 0, -1.0, false},
    {"group, zero input, index by group", 0, 1, 1, 0.0, true},
    {"series beyond theta's columns uses column 0", 5, 1, 1, 1.2, false},
    {"negative series uses column 0", -1, 0, 2, 0.9, false},
};

seriesPoint pointFor(const Case& c) {
  return observation(c.series, c.variable, c.group, 1.5, 1.5, 0.9, c.w);
}

// Row H that picks state component k from the joint vector. Its length is two state components
// plus two averages for each of the two intervals in kTimes, so it fits only problems built on
// those times.
arma::rowvec selector(unsigned k) {
  arma::rowvec H(2 + 4, arma::fill::zeros);
  H(k) = 1.0;
  return H;
}

}  // namespace

TEST(addInstantaneousObservation, ConditionsLikeAGaussian) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Problem pr = makeProblem(kTimes, 3, 11, c.indexByGroup);
    // The final true says that the state is the observed block, so the gain is checked against the
    // state rows and the scaled cross term against the averages.
    expectConditioning(pr, pointFor(c), selector(c.variable), instantaneous, true);
  }
}

TEST(addInstantaneousObservation, DerivativesMatchFiniteDifferences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Problem pr = makeProblem(kTimes, 3, 12, c.indexByGroup);
    EXPECT_TRUE(derivativesMatchDifferences(pr, pointFor(c), instantaneous));
  }
}

TEST(addInstantaneousObservation, DerivativesWithoutAveragesAndOneParameter) {
  // A single time leaves no intervals, so the averages are empty and the joint vector is just the
  // state. That is why the selector is written out with two entries instead of coming from
  // selector().
  const Problem pr = makeProblem({2.0}, 1, 13);
  EXPECT_TRUE(
      derivativesMatchDifferences(pr, observation(0, 1, 1, 2, 2, -0.3, 0.5), instantaneous));
  expectConditioning(pr, observation(0, 1, 1, 2, 2, -0.3, 0.5), arma::rowvec{0, 1}, instantaneous,
                     true);
}

TEST(addInstantaneousObservation, CheckerCatchesAWrongDerivative) {
  const Problem pr = makeProblem(kTimes, 2, 14);
  // The checker shifts theta in the first derivative record by 0.05 and must then report a
  // mismatch; otherwise the passing derivative tests would prove little.
  EXPECT_FALSE(derivativesMatchDifferences(pr, pointFor(kCases[3]), instantaneous, true));
}

// Zero predicted variance and no observation variance: a unit-variance penalty on the innovation
// that conditions nothing.
TEST(addInstantaneousObservation, DegenerateCaseIsAPenalty) {
  Problem pr = makeProblem(kTimes, 3, 15);
  const unsigned k = 1;
  // The covariance is B B', so a zero row k in B0 gives component k zero variance and zero
  // covariance with everything else at theta = 0. With no group and a zero variance input, S is
  // then exactly 0.
  pr.B0.row(k).zeros();
  const seriesPoint pt = observation(1, k, -1, 1.5, 1.5, 0.8, 0.0);
  // The differences use this closed form and not the filter, because B1 and B2 still have entries
  // in row k. A step away from theta = 0 would make S positive and leave the branch under test.
  auto penalty = [&](const arma::vec& th) {  // -v^2/2 in closed form
    const OUparam p = pr.combine(1.0, th, pr.pairWeights(th, -1));
    const double v = adjustedValue(p, pt) - pr.mean(th)(k);
    return -0.5 * v * v;
  };
  const arma::vec zero(3, arma::fill::zeros);
  std::unique_ptr<Instance> inst = pr.build(zero, 2);
  OUprocess& p = *inst->proc;
  // Read before the update, as the reference for the exact comparisons below.
  const Outcome before = read(p);
  p.addInstantaneousObservation(pt);
  const Outcome after = read(p);
  EXPECT_TRUE(
      closeTo(arma::mat{after.logLik}, arma::mat{penalty(zero)}, kRelExact, kAbsExact, "penalty"));
  // Rounding in a second difference grows like 1e-16 / h^2, which is about 1e-8 here and below
  // kAbsDiff2; a step of 1e-5 would bring it to about 1e-6.
  const double h = 1e-4;
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_TRUE(closeTo(arma::mat{after.score(i, 0)},
                        arma::mat{fdcheck::centralDifference(penalty, zero, i, h)}, kRelDiff,
                        kAbsDiff, "score"));
    for (unsigned j = 0; j < 3; ++j) {
      const double fd = fdcheck::secondDifference(penalty, zero, i, j, h);
      EXPECT_TRUE(
          closeTo(arma::mat{after.hessian(i, j)}, arma::mat{fd}, kRelDiff2, kAbsDiff2, "hessian"));
    }
  }
  // A tolerance of zero demands unchanged values, since this branch may touch the likelihood terms
  // but not the moments.
  EXPECT_TRUE(arma::approx_equal(after.mean, before.mean, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(after.cov, before.cov, "absdiff", 0.0));
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_TRUE(arma::approx_equal(after.dMean[i], before.dMean[i], "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(after.dCov[i], before.dCov[i], "absdiff", 0.0));
  }
  for (unsigned c = 0; c < 6; ++c) {
    EXPECT_TRUE(arma::approx_equal(after.ddMean[c], before.ddMean[c], "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(after.ddCov[c], before.ddCov[c], "absdiff", 0.0));
  }
  // Smoothing is on by default in build(), so the empty log shows that an observation which
  // conditions nothing is not recorded.
  EXPECT_TRUE(p.smoother().mObservations.empty());
  EXPECT_TRUE(p.smoother().mEntries.empty());
}

// One score column per observation, the degenerate one included.
TEST(addInstantaneousObservation, PerObservationScoreColumns) {
  Problem pr = makeProblem(kTimes, 3, 16);
  // Only component 0 loses its variance; the regular observation of component 1 still conditions
  // as usual.
  pr.B0.row(0).zeros();
  const seriesPoint degenerate = observation(0, 0, -1, 1.5, 1.5, 0.4, 0.0);
  const seriesPoint regular = observation(0, 1, 2, 1.5, 1.5, -0.7, 1.1);
  const arma::vec zero(3, arma::fill::zeros);
  std::unique_ptr<Instance> perObs = pr.build(zero, 1, true);
  ASSERT_EQ(perObs->proc->score().n_cols, 0u);
  perObs->proc->addInstantaneousObservation(degenerate);
  perObs->proc->addInstantaneousObservation(regular);
  // These two processes keep a single total score, which after one observation is that
  // observation's own contribution and can be compared with one column.
  std::unique_ptr<Instance> a = pr.build(zero, 1), b = pr.build(zero, 1);
  a->proc->addInstantaneousObservation(degenerate);
  b->proc->addInstantaneousObservation(regular);  // the degenerate one changes no moment
  ASSERT_EQ(perObs->proc->score().n_rows, 3u);
  ASSERT_EQ(perObs->proc->score().n_cols, 2u);
  EXPECT_TRUE(
      closeTo(perObs->proc->score().col(0), a->proc->score(), kRelExact, kAbsExact, "degenerate"));
  EXPECT_TRUE(
      closeTo(perObs->proc->score().col(1), b->proc->score(), kRelExact, kAbsExact, "regular"));
}

TEST(addInstantaneousObservation, WithoutDerivativeRecords) {
  const Problem pr = makeProblem(kTimes, 2, 17);
  for (bool perObs : {false, true}) {
    std::unique_ptr<Instance> inst = pr.build(arma::vec(2, arma::fill::zeros), 0, perObs);
    inst->proc->addInstantaneousObservation(pointFor(kCases[3]));
    inst->proc->addInstantaneousObservation(pointFor(kCases[0]));
    EXPECT_EQ(inst->proc->score().n_rows, 0u);
    // Columns are counted even when there are no parameter rows: two observations give a 0 x 2
    // score in per-observation mode and 0 x 1 otherwise.
    EXPECT_EQ(inst->proc->score().n_cols, perObs ? 2u : 1u);
    EXPECT_EQ(inst->proc->hessian().n_elem, 0u);
    EXPECT_TRUE(std::isfinite(inst->proc->logLik()));
  }
}

// A time that is not the current one is reported and the observation is still processed.
TEST(addInstantaneousObservation, ReportsTimeMismatch) {
  const Problem pr = makeProblem(kTimes, 1, 18);
  // NaN compares unequal to any time, so it must be reported like an ordinary mismatch.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Mismatch {
    double t;
    std::string expected;
  } cases[] = {
      {1.5, ""},
      {2.0, "index[2]: 1.5\ntime: 2\n"},
      {nan, "index[2]: 1.5\ntime: nan\n"},
  };
  for (const Mismatch& m : cases) {
    // Level 0 keeps the trace line out of the captured text, and the mismatch message must appear
    // even there. Its index[2] is the last of the three kept times.
    testhost::ConsoleSettings settings(0, 80);
    std::unique_ptr<Instance> inst = pr.build(arma::vec(1, arma::fill::zeros), 1);
    inst->proc->addInstantaneousObservation(observation(0, 1, 0, m.t, m.t, 0.3, 0.5));
    EXPECT_EQ(testhost::captured(), m.expected);
    EXPECT_EQ(inst->proc->smoother().mObservations.size(), 1u);
    EXPECT_TRUE(std::isfinite(inst->proc->logLik()));
  }
}

TEST(addInstantaneousObservation, TraceLineAboveLevelFive) {
  Problem pr = makeProblem(kTimes, 1, 19);
  const seriesPoint pt = observation(1, 0, 1, 1.5, 1.5, 0.3, 0.5);
  const arma::vec zero(1, arma::fill::zeros);
  const arma::vec m = pr.mean(zero);
  const arma::mat V = pr.factor(zero) * pr.factor(zero).t();
  // R can be added without a sign check because this point has a group and a positive variance
  // input, which give a positive variance from the base tables.
  const double R = observationVariance(pr.base, pt), S = V(0, 0) + R;
  const double a = adjustedValue(pr.base, pt), v = a - m(0);
  // Level 5 must print nothing and level 6 the full line, which fixes the threshold as strictly
  // above five.
  for (int level : {5, 6}) {
    testhost::ConsoleSettings settings(level, 80);
    std::unique_ptr<Instance> inst = pr.build(zero, 1);
    inst->proc->addInstantaneousObservation(pt);
    // The expected text goes through a stream with default formatting, so rounding differences
    // beyond the printed digits do not matter. The mean is read after the update because the trace
    // shows the conditioned state.
    std::ostringstream expected;
    if (level > 5)
      expected << "LL+: " << 0.5 * (-v * v / S - std::log(S) - 1.8378770664093456) << "\ty: " << v
               << "\tobs[0,1.5]=" << a << "\tS: " << S << "\tvar: " << R
               << "\tmean: " << stateOf(*inst->proc).value.m.t() << "\n";
    EXPECT_EQ(testhost::captured(), expected.str()) << "level " << level;
  }
  // The degenerate case prints the penalty as the increment.
  pr.B0.row(1).zeros();
  // No group and a zero variance input, on the component whose variance was just removed, select
  // the penalty branch; S and var are therefore printed as 0.
  const seriesPoint flat = observation(0, 1, -1, 1.5, 1.5, 0.3, 0.0);
  testhost::ConsoleSettings settings(6, 80);
  std::unique_ptr<Instance> inst = pr.build(zero, 1);
  inst->proc->addInstantaneousObservation(flat);
  const double vf = adjustedValue(pr.base, flat) - pr.mean(zero)(1);
  std::ostringstream expected;
  expected << "LL+: " << -0.5 * vf * vf << "\ty: " << vf
           << "\tobs[1,1.5]=" << adjustedValue(pr.base, flat) << "\tS: " << 0 << "\tvar: " << 0
           << "\tmean: " << stateOf(*inst->proc).value.m.t() << "\n";
  EXPECT_EQ(testhost::captured(), expected.str());
}

TEST(addInstantaneousObservation, BadIndicesAndCovariatesRaise) {
  const Problem pr = makeProblem(kTimes, 1, 20);
  // Pairs a bad point with the start of the expected Armadillo message. The state has components 0
  // and 1 and the offsets have rows 0 to 2, so 2 and 3 are the first invalid indices; -1 becomes a
  // huge unsigned index and fails the same bounds check.
  struct Bad {
    const char* what;
    seriesPoint pt;
    const char* prefix;
  } cases[] = {
      {"component beyond the state", observation(0, 2, -1, 1.5, 1.5, 0, 1), "Mat::operator()"},
      {"negative component", observation(0, -1, -1, 1.5, 1.5, 0, 1), "Mat::operator()"},
      {"group beyond the offsets", observation(0, 0, 3, 1.5, 1.5, 0, 1), "Mat::operator()"},
      {"covariates of the wrong length", observation(0, 0, -1, 1.5, 1.5, 0, 1), "as_scalar():"},
  };
  const arma::rowvec three{1, 2, 3};
  // Replaces the two covariates with three, which no longer match the two entries of beta. The
  // index must keep pointing at the covariate row if the table changes.
  cases[3].pt.exo = three;
  for (const Bad& b : cases) {
    // Runs without derivative records and with both orders, so the exception must come in either
    // setup.
    for (int derivs : {0, 2}) {
      std::unique_ptr<Instance> inst = pr.build(arma::vec(1, arma::fill::zeros), derivs);
      try {
        inst->proc->addInstantaneousObservation(b.pt);
        ADD_FAILURE() << b.what << ": no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(b.prefix, 0), 0u) << b.what << ": " << e.what();
      }
    }
  }
}
