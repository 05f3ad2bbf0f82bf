/*
 * Checks the filter update for an observation that averages one state component over a time span.
 * One table gives expected weights per span, and a second pairs those spans with series, groups
 * and variance inputs. The same entries drive the selector test, the conditioning check and the
 * finite-difference check, so all three see matching points. The remaining tests cover the
 * per-observation score, silence on the console and the errors raised for bad input.
 */
#include <gtest/gtest.h>

#include "ObservationProblem.h"
#include "TestHost.h"

using namespace obsproblem;

namespace {

// Wraps the member call in a plain function, so the shared checkers can take the update as an
// argument.
void average(OUprocess& p, const seriesPoint& pt) { p.addNoninstantaneousObservation(pt); }

// Kept times 0, 1, 2, 2.5: three interval blocks of z, entry k + 2 j for component k, interval j.
const std::vector<double> kTimes = {0.0, 1.0, 2.0, 2.5};

// Weights of z's entries (normalised overlaps of the kept intervals with [start, end]).
struct WeightCase {
  const char* what;
  int variable;
  double start, end;
  std::vector<double> weights;  // 6 entries
};
// Each weight is overlap divided by span length, so a row sums to 1. For [1, 2.5] the overlaps are
// 0, 1 and 0.5 over a length of 1.5, giving 2/3 and 1/3 at entries 2 and 4 for component 0.
const WeightCase kWeights[] = {
    {"partial first and last intervals", 1, 0.5, 2.5, {0, 0.25, 0, 0.5, 0, 0.25}},
    {"starts at a kept time, ends now", 0, 1.0, 2.5, {0, 0, 2.0 / 3, 0, 1.0 / 3, 0}},
    {"whole span", 0, 0.0, 2.5, {0.4, 0, 0.4, 0, 0.2, 0}},
    {"walk stops after the interval that passes the end", 1, 0.5, 1.5, {0, 0.5, 0, 0.5, 0, 0}},
    {"intervals before the start weigh nothing", 0, 2.0, 2.5, {0, 0, 0, 0, 1, 0}},
};

// Places the six weights after the two state components in the joint vector. Those first two
// entries stay zero because the observation loads on the interval averages, not on the current
// state.
arma::rowvec jointSelector(const std::vector<double>& w) {
  arma::rowvec H(8, arma::fill::zeros);
  for (unsigned e = 0; e < 6; ++e) H(2 + e) = w[e];
  return H;
}

}  // namespace

TEST(addNoninstantaneousObservation, OverlapWeights) {
  const Problem pr = makeProblem(kTimes, 1, 31);
  for (const WeightCase& c : kWeights) {
    // A new instance per case keeps the log at one observation, which the size check confirms
    // before element 0 is read.
    std::unique_ptr<Instance> inst = pr.build(arma::vec(1, arma::fill::zeros), 0);
    inst->proc->addNoninstantaneousObservation(
        observation(0, c.variable, -1, c.start, c.end, 0.2, 0.3));
    ASSERT_EQ(inst->proc->smoother().mObservations.size(), 1u);
    const arma::vec expected(c.weights);
    EXPECT_TRUE(closeTo(inst->proc->smoother().mObservations[0].selectorT, expected, kRelExact,
                        kAbsExact, c.what));
  }
}

// Variance rules as for the instantaneous update; the observation is an average over [s, e].
struct Case {
  const char* what;
  int series, variable, group;
  double w;
  bool indexByGroup;
  // Position in kWeights, so reordering that table changes what these cases test.
  unsigned weightCase;
};
const Case kCases[] = {
    {"no group: variance input", 1, 1, -1, 2.5, false, 0},
    {"no group, zero input: no observation variance", 0, 0, -1, 0.0, false, 1},
    {"group, scaled, index by variable", 1, 0, 1, 0.7, false, 2},
    {"group, scaled, index by group", 0, 1, 2, 3.0, true, 3},
    {"group, non-positive input: additive term only", 1, 0, 0, -1.0, false, 4},
    {"series beyond theta's columns", 7, 1, 1, 1.2, false, 0},
};

// Takes component and span from the weight case, so the point agrees with the selector built from
// the same entry.
seriesPoint pointFor(const Case& c) {
  const WeightCase& wc = kWeights[c.weightCase];
  return observation(c.series, wc.variable, c.group, wc.start, wc.end, -0.4, c.w);
}

TEST(addNoninstantaneousObservation, ConditionsLikeAGaussian) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Problem pr = makeProblem(kTimes, 3, 32, c.indexByGroup);
    expectConditioning(pr, pointFor(c), jointSelector(kWeights[c.weightCase].weights), average,
                       false);
  }
}

TEST(addNoninstantaneousObservation, DerivativesMatchFiniteDifferences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Problem pr = makeProblem(kTimes, 3, 33, c.indexByGroup);
    EXPECT_TRUE(derivativesMatchDifferences(pr, pointFor(c), average));
  }
}

// Negative control: without it, a checker that accepts everything would let the derivative test
// above pass.
TEST(addNoninstantaneousObservation, CheckerCatchesAWrongDerivative) {
  const Problem pr = makeProblem(kTimes, 2, 34);
  EXPECT_FALSE(derivativesMatchDifferences(pr, pointFor(kCases[2]), average, true));
}

TEST(addNoninstantaneousObservation, PerObservationScoreAndNoConsoleOutput) {
  const Problem pr = makeProblem(kTimes, 2, 35);
  testhost::ConsoleSettings settings(9, 80);
  const arma::vec zero(2, arma::fill::zeros);
  std::unique_ptr<Instance> perObs = pr.build(zero, 1, true), sum = pr.build(zero, 1);
  const seriesPoint pt = pointFor(kCases[2]);
  perObs->proc->addNoninstantaneousObservation(pt);
  sum->proc->addNoninstantaneousObservation(pt);
  ASSERT_EQ(perObs->proc->score().n_cols, 1u);
  // This comparison must precede the second observation: only while there is one observation does
  // its column equal the summed score.
  EXPECT_TRUE(
      closeTo(perObs->proc->score(), sum->proc->score(), kRelExact, kAbsExact, "score column"));
  perObs->proc->addNoninstantaneousObservation(pointFor(kCases[0]));
  EXPECT_EQ(perObs->proc->score().n_cols, 2u);
  EXPECT_EQ(testhost::captured(), "");  // neither a time check nor a trace line
}

TEST(addNoninstantaneousObservation, BadIndicesAndCovariatesRaise) {
  const Problem pr = makeProblem(kTimes, 1, 36);
  seriesPoint wrongExo = observation(0, 0, -1, 0.5, 2.5, 0, 1);
  const arma::rowvec one{1};
  wrongExo.exo = one;
  struct Bad {
    const char* what;
    seriesPoint pt;
    const char* prefix;
  } cases[] = {
      {"component beyond the state", observation(0, 2, -1, 0.5, 2.5, 0, 1), "Mat::operator()"},
      {"group beyond the offsets", observation(0, 0, 4, 0.5, 2.5, 0, -1), "Mat::operator()"},
      {"covariates of the wrong length", wrongExo, "as_scalar():"},
  };
  // The expected prefixes are Armadillo's own messages, so these cases need its bounds and size
  // checks compiled in; ARMA_NO_DEBUG would remove them.
  for (const Bad& b : cases) {
    std::unique_ptr<Instance> inst = pr.build(arma::vec(1, arma::fill::zeros), 2);
    try {
      inst->proc->addNoninstantaneousObservation(b.pt);
      ADD_FAILURE() << b.what << ": no error";
    } catch (const std::exception& e) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind(b.prefix, 0), 0u) << b.what << ": " << e.what();
    }
  }
}
