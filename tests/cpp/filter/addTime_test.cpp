#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BruteForce.h"
#include "OUfamily.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"

namespace {

using oufamily::closeTo;
using oufamily::Family;
using oufamily::Filter;
using oufamily::kP;
using oufamily::makeFilter;
using oufamily::pairIndex;

// Closed forms to rounding; the independent Van Loan reference to kTolRef; finite differences
// (step kH, central) of the moments and of their first derivatives to kTolFd, relative to the
// scale of the expected matrix with the absolute floor kFloor.
const double kTolExact = 1e-12;
const double kTolRef = 1e-10;
const double kTolFd = 1e-6;
const double kFloor = 1e-3;
const double kH = 1e-5;

OUparam scalarParam(double a, double s, bool hasStart, double startMinusTheta) {
  OUparam p;
  p.hasStart = hasStart;
  p.drift = arma::mat(1, 1, arma::fill::value(a));
  p.diffusion = arma::mat(1, 1, arma::fill::value(s));
  p.theta = arma::mat(1, 1, arma::fill::value(0.25));
  p.start = p.theta + startMinusTheta;
  return p;
}

double scalar(const arma::mat& m) {
  EXPECT_TRUE(arma::size(m) == arma::size(1, 1));
  return m(0, 0);
}

// A = 1, Sigma = 2, reset(0), addTime(1), addTime(2); e the base of the natural logarithm.
TEST(addTime, ScalarClosedForms) {
  const double e = std::exp(1.0);
  const double g = 1 - 1 / e;  // G = (1 - e^-1) / 1
  struct Case {
    const char* name;
    bool hasStart;
    double m, P, z, W, C;  // after the first step
  };
  const std::vector<Case> cases = {
      {"stationary", false, 0.0, 1.0, 0.0, 2 / e, 1 - 1 / e},
      {"from start", true, 1 / e, 1 - 1 / (e * e), 1 - 1 / e, 4 / e - 1 / (e * e) - 1,
       (1 - 1 / e) * (1 - 1 / e)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OUparam p = scalarParam(1.0, 2.0, c.hasStart, c.hasStart ? 1.0 : 0.0);
    const std::vector<OUparam> none;
    OUprocess f(p, none, none, false, false);
    f.reset(0.0);
    f.addTime(1.0);
    EXPECT_EQ(timesOf(f), (std::vector<double>{0.0, 1.0}));
    EXPECT_NEAR(scalar(stateOf(f).value.m), c.m, kTolExact);
    EXPECT_NEAR(scalar(stateOf(f).value.P), c.P, kTolExact);
    EXPECT_NEAR(scalar(stateOf(f).value.z), c.z, kTolExact);
    EXPECT_NEAR(scalar(stateOf(f).value.W), c.W, kTolExact);
    EXPECT_NEAR(scalar(stateOf(f).value.C), c.C, kTolExact);

    // The second block's covariance with the first is the old Cov(avg, state) times G.
    f.addTime(2.0);
    ASSERT_TRUE(arma::size(stateOf(f).value.W) == arma::size(2, 2));
    EXPECT_NEAR(stateOf(f).value.W(0, 1), c.C * g, kTolExact);
    EXPECT_NEAR(stateOf(f).value.W(1, 0), c.C * g, kTolExact);
    EXPECT_NEAR(stateOf(f).value.W(0, 0), c.W, kTolExact);
    EXPECT_TRUE(arma::size(stateOf(f).value.z) == arma::size(2, 1));
    EXPECT_TRUE(arma::size(stateOf(f).value.C) == arma::size(2, 1));
  }
}

// Joint moments of (state, averages) carried by the exact discretisation of the state and its
// running integral (Van Loan), independent of the filter's Kronecker-sum algebra.
struct Joint {
  arma::mat m, P, C, z, W;

  // The state of a filter just reset, before any interval block.
  static Joint startingAt(const OUprocess& proc) {
    const arma::uword n = stateOf(proc).value.m.n_rows;
    return {stateOf(proc).value.m, stateOf(proc).value.P, arma::zeros(0, n), arma::zeros(0, 1),
            arma::zeros(0, 0)};
  }

  void step(const arma::mat& A, const arma::mat& Sigma, double dt) {
    const arma::uword n = A.n_rows;
    arma::mat Phi, Q;
    bruteforce::augmentedStep(A, Sigma, dt, Phi, Q);
    const arma::mat E = Phi.submat(0, 0, n - 1, n - 1);
    const arma::mat G = Phi.submat(n, 0, 2 * n - 1, n - 1) / dt;
    const arma::mat Qw = Q.submat(0, 0, n - 1, n - 1);
    const arma::mat Vavg = Q.submat(n, n, 2 * n - 1, 2 * n - 1) / (dt * dt);
    const arma::mat Cuw = Q.submat(n, 0, 2 * n - 1, n - 1) / dt;
    const arma::mat Xc = C * G.t();
    z = arma::join_cols(z, G * m);
    W = arma::join_cols(arma::join_rows(W, Xc), arma::join_rows(Xc.t(), G * P * G.t() + Vavg));
    C = arma::join_cols(C * E.t(), G * P * E.t() + Cuw);
    m = E * m;
    P = E * P * E.t() + Qw;
  }
  void dropBlocks(arma::uword rows) {
    z = z.rows(rows, z.n_rows - 1);
    C = C.rows(rows, C.n_rows - 1);
    W = W.submat(rows, rows, W.n_rows - 1, W.n_cols - 1);
  }
  // Every moment of the filter against these: the means to relMean, the covariances to relCov.
  void expectHeldBy(const OUprocess& proc, double relMean, double relCov, double floor) const {
    const auto& v = stateOf(proc).value;
    EXPECT_TRUE(closeTo(v.m, m, relMean, floor)) << "m";
    EXPECT_TRUE(closeTo(v.z, z, relMean, floor)) << "z";
    EXPECT_TRUE(closeTo(v.P, P, relCov, floor)) << "P";
    EXPECT_TRUE(closeTo(v.W, W, relCov, floor)) << "W";
    EXPECT_TRUE(closeTo(v.C, C, relCov, floor)) << "C";
  }
};

TEST(addTime, MatchesExactJointGaussianStep) {
  for (bool hasStart : {true, false}) {
    SCOPED_TRACE(hasStart ? "from start" : "stationary");
    Family fam;
    fam.hasStart = hasStart;
    const auto f = makeFilter(fam, Family::nominal(), false);
    OUprocess& proc = *f->proc;
    proc.reset(0.5);
    Joint ref = Joint::startingAt(proc);
    const std::vector<double> times = {0.9, 1.3, 3.3, 3.35, 4.0};
    for (std::size_t s = 0; s < times.size(); ++s) {
      proc.addTime(times[s]);
      ref.step(f->param.drift, f->param.diffusion, times[s] - (s ? times[s - 1] : 0.5));
      if (s == 2) {  // drop the first two blocks in between
        proc.removeTime(1.3, false);
        ref.dropBlocks(4);
      }
      SCOPED_TRACE("step " + std::to_string(s));
      ref.expectHeldBy(proc, kTolRef, kTolRef, 1.0);
    }
  }
}

// Steps far shorter than the mean-reversion time, from a known start, so that the new block
// holds the step's own moments (Var of the average ~ Sigma dt / 3): relative agreement, no floor.
TEST(addTime, ShortStepsKeepRelativePrecision) {
  for (double dt : {0.05, 3e-3, 1e-4, 1e-6}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    Family fam;
    fam.hasStart = true;
    const auto f = makeFilter(fam, Family::nominal(), false);
    OUprocess& proc = *f->proc;
    proc.reset(0.0);
    Joint ref = Joint::startingAt(proc);
    proc.addTime(dt);
    ref.step(f->param.drift, f->param.diffusion, dt);
    ref.expectHeldBy(proc, 1e-12, 1e-10, 0.0);
  }
}

TEST(addTime, TransitionCachedForAnEqualStep) {
  const Family fam;
  const auto f = makeFilter(fam, Family::nominal(), false);
  OUprocess& proc = *f->proc;
  proc.reset(0.0);
  proc.addTime(1.0);
  EXPECT_EQ(proc.steps().current.dt, 1.0);
  const arma::mat E1 = proc.steps().current.E;
  EXPECT_TRUE(closeTo(E1, arma::expmat(arma::mat(-f->param.drift)), kTolExact, 1.0));
  arma::mat F1 = -arma::kron(E1, E1);
  F1.diag() += 1.0;
  EXPECT_TRUE(closeTo(proc.steps().current.F, F1, kTolExact, 1.0));

  // Marked cache entries must be used as they are for the same step length.
  const arma::mat marked = 0.5 * E1;
  filterTestAccess::steps(proc).current.E = marked;
  const arma::mat m = stateOf(proc).value.m;
  proc.addTime(2.0);
  EXPECT_TRUE(arma::approx_equal(proc.steps().current.E, marked, "absdiff", 0.0));
  EXPECT_TRUE(closeTo(stateOf(proc).value.m, marked * m, kTolExact, 1.0));

  // A new step length recomputes both.
  proc.addTime(2.5);
  EXPECT_EQ(proc.steps().current.dt, 0.5);
  const arma::mat E2 = arma::expmat(arma::mat(-0.5 * f->param.drift));
  EXPECT_TRUE(closeTo(proc.steps().current.E, E2, kTolExact, 1.0));
  arma::mat F2 = -arma::kron(E2, E2);
  F2.diag() += 1.0;
  EXPECT_TRUE(closeTo(proc.steps().current.F, F2, kTolExact, 1.0));
}

TEST(addTime, SmootherLogOnlyWhenWanted) {
  const double e = std::exp(1.0);
  const OUparam p = scalarParam(1.0, 2.0, false, 0.0);
  const std::vector<OUparam> none;
  for (bool smoother : {false, true}) {
    OUprocess f(p, none, none, smoother, false);
    f.reset(0.0);
    f.addTime(1.0);
    f.addTime(3.0);
    const modifiedBrysonFrazier& s = f.smoother();
    EXPECT_TRUE(s.mObservations.empty() && s.mRecords.empty() && s.mRemovedRows.empty());
    if (!smoother) {
      EXPECT_TRUE(s.mTransforms.empty() && s.mEntries.empty());
      continue;
    }
    ASSERT_EQ(s.mTransforms.size(), 2u);
    EXPECT_EQ(s.mEntries, (std::vector<logEntry>{logEntry::step, logEntry::step}));
    EXPECT_NEAR(scalar(s.mTransforms[0].G), 1 - 1 / e, kTolExact);  // (1 - e^-dt) / dt
    EXPECT_NEAR(scalar(s.mTransforms[0].E), 1 / e, kTolExact);
    EXPECT_NEAR(scalar(s.mTransforms[1].G), (1 - std::exp(-2.0)) / 2, kTolExact);
    EXPECT_NEAR(scalar(s.mTransforms[1].E), std::exp(-2.0), kTolExact);
  }
}

TEST(addTime, BeforeResetRaises) {
  const OUparam p = scalarParam(1.0, 2.0, false, 0.0);
  const std::vector<OUparam> none;
  OUprocess f(p, none, none, false, false);
  EXPECT_THROW(f.addTime(1.0), std::logic_error);
}

// Stationary variance Sigma / (2a) is preserved by every step, so is its derivative in a.
TEST(addTime, ScalarDriftDerivativeOfStationaryVariance) {
  struct Case {
    double a, s, dt;
  };
  for (const Case& c : std::vector<Case>{{1.0, 2.0, 1.0}, {0.3, 0.5, 2.5}, {4.0, 1.5, 0.1}}) {
    SCOPED_TRACE("a = " + std::to_string(c.a));
    const OUparam p = scalarParam(c.a, c.s, false, 0.0);
    OUparam d = scalarParam(1.0, 0.0, false, 0.0);  // dA = 1, dSigma = 0
    d.start.zeros();
    d.theta.zeros();
    const std::vector<OUparam> dParams{d};
    OUparam dd = scalarParam(0.0, 0.0, false, 0.0);
    dd.start.zeros();
    dd.theta.zeros();
    const std::vector<OUparam> ddParams{dd};
    OUprocess f(p, dParams, ddParams, false, false);
    f.reset(0.0);
    const double expected = -c.s / (2 * c.a * c.a);
    const double expected2 = c.s / (c.a * c.a * c.a);
    EXPECT_NEAR(scalar(stateOf(f).d[0].P), expected, kTolExact * std::abs(expected));
    f.addTime(c.dt);
    EXPECT_NEAR(scalar(stateOf(f).d[0].P), expected, 1e-10 * std::abs(expected));
    EXPECT_NEAR(scalar(stateOf(f).dd[0].P), expected2, 1e-10 * std::abs(expected2));
  }
}

// ---- derivative propagation against finite differences -------------------------------------

struct Op {
  bool add;  // addTime(t), else removeTime(t, mayRemoveLast)
  double t;
  bool mayRemoveLast;
};
// Unequal and equal steps (0.7 twice, and again after other steps), removals in between.
const std::vector<Op> kOps = {{true, 0.7, false},  {true, 1.4, false},  {true, 1.65, false},
                              {false, 1.0, false}, {true, 2.75, false}, {true, 3.45, false},
                              {false, 1.65, true}, {true, 4.15, false}};

const char* const kMomentNames[] = {"mState.value.m", "mState.value.P", "mState.value.z",
                                    "mState.value.W", "mState.value.C"};

std::vector<arma::mat> moments(const OUprocess& f) {
  return {stateOf(f).value.m, stateOf(f).value.P, stateOf(f).value.z, stateOf(f).value.W,
          stateOf(f).value.C};
}

struct Snapshot {
  std::vector<arma::mat> value;              // the five moments
  std::vector<std::vector<arma::mat>> d;     // [record][moment]
  std::vector<std::vector<arma::mat>> dd;    // [pair][moment]
};

// Snapshots after reset and after every operation. tamper may change the borrowed records once
// the filter is built.
std::vector<Snapshot> run(const Family& fam, const arma::vec& p, bool hessian,
                          const std::function<void(Filter&)>& tamper = nullptr,
                          double timeScale = 1.0) {
  const auto f = makeFilter(fam, p, hessian);
  if (tamper) tamper(*f);
  OUprocess& proc = *f->proc;
  std::vector<Snapshot> out;
  auto snap = [&]() {
    Snapshot s;
    s.value = moments(proc);
    for (std::size_t k = 0; k < stateOf(proc).d.size(); ++k)
      s.d.push_back({stateOf(proc).d[k].m, stateOf(proc).d[k].P, stateOf(proc).d[k].z,
                     stateOf(proc).d[k].W, stateOf(proc).d[k].C});
    for (std::size_t c = 0; c < stateOf(proc).dd.size(); ++c)
      s.dd.push_back({stateOf(proc).dd[c].m, stateOf(proc).dd[c].P, stateOf(proc).dd[c].z,
                      stateOf(proc).dd[c].W, stateOf(proc).dd[c].C});
    out.push_back(s);
  };
  proc.reset(0.0);
  snap();
  for (const Op& op : kOps) {
    if (op.add) {
      proc.addTime(op.t * timeScale);
    } else {
      proc.removeTime(op.t * timeScale, op.mayRemoveLast);
    }
    snap();
  }
  return out;
}

// First derivatives against central differences of the moments, second derivatives against
// central differences of the first derivatives, after every operation.
::testing::AssertionResult derivativesMatch(const Family& fam, const std::vector<Snapshot>& got,
                                            double timeScale = 1.0) {
  const arma::vec p0 = Family::nominal();
  for (unsigned i = 0; i < kP; ++i) {
    arma::vec up = p0, down = p0;
    up(i) += kH;
    down(i) -= kH;
    const std::vector<Snapshot> hi = run(fam, up, false, nullptr, timeScale);
    const std::vector<Snapshot> lo = run(fam, down, false, nullptr, timeScale);
    for (std::size_t s = 0; s < got.size(); ++s)
      for (unsigned q = 0; q < 5; ++q) {
        const arma::mat fd = (hi[s].value[q] - lo[s].value[q]) / (2 * kH);
        ::testing::AssertionResult r = closeTo(got[s].d[i][q], fd, kTolFd, kFloor);
        if (!r) return r << " in d" << kMomentNames[q] << "/dp" << i << " at snapshot " << s;
        if (got[s].dd.empty()) continue;
        for (unsigned j = i; j < kP; ++j) {
          const arma::mat fdd = (hi[s].d[j][q] - lo[s].d[j][q]) / (2 * kH);
          r = closeTo(got[s].dd[pairIndex(i, j)][q], fdd, kTolFd, kFloor);
          if (!r)
            return r << " in dd" << kMomentNames[q] << "/dp" << i << "dp" << j
                     << " at snapshot " << s;
        }
      }
  }
  return ::testing::AssertionSuccess();
}

TEST(addTime, DerivativesMatchFiniteDifferences) {
  for (bool hasStart : {true, false}) {
    SCOPED_TRACE(hasStart ? "from start" : "stationary");
    Family fam;
    fam.hasStart = hasStart;
    const std::vector<Snapshot> got = run(fam, Family::nominal(), true);
    ASSERT_EQ(got.back().dd.size(), kP * (kP + 1) / 2);
    EXPECT_TRUE(derivativesMatch(fam, got));
  }
}

// Steps of 0.0025 to 0.011, far below the mean-reversion time: the step quantities and their
// derivatives come from the differentiated power series.
TEST(addTime, ShortStepDerivativesMatchFiniteDifferences) {
  for (bool hasStart : {true, false}) {
    SCOPED_TRACE(hasStart ? "from start" : "stationary");
    Family fam;
    fam.hasStart = hasStart;
    const std::vector<Snapshot> got = run(fam, Family::nominal(), true, nullptr, 0.01);
    EXPECT_TRUE(derivativesMatch(fam, got, 0.01));
  }
}

TEST(addTime, CheckerCatchesAWrongDerivative) {
  const Family fam;
  const std::vector<Snapshot> wrong = run(fam, Family::nominal(), true, [](Filter& f) {
    f.d[2].diffusion *= 1.01;  // read by every step, not by the constructor
  });
  EXPECT_FALSE(derivativesMatch(fam, wrong));
}

TEST(addTime, FirstDerivativesDoNotDependOnHessian) {
  const Family fam;
  const std::vector<Snapshot> with = run(fam, Family::nominal(), true);
  const std::vector<Snapshot> without = run(fam, Family::nominal(), false);
  ASSERT_EQ(with.size(), without.size());
  for (std::size_t s = 0; s < with.size(); ++s) {
    EXPECT_TRUE(without[s].dd.empty());
    for (unsigned k = 0; k < kP; ++k)
      for (unsigned q = 0; q < 5; ++q)
        EXPECT_TRUE(arma::approx_equal(with[s].d[k][q], without[s].d[k][q], "absdiff", 0.0))
            << kMomentNames[q] << " record " << k << " snapshot " << s;
  }
}

}  // namespace

// Lengths that come back are taken from the cache, and only those are kept: the moments and all
// their derivatives equal those of a filter that computes every step afresh.
TEST(addTime, RepeatedLengthsComeFromTheCache) {
  const Family fam;
  const auto cached = makeFilter(fam, Family::nominal(), true);
  const auto fresh = makeFilter(fam, Family::nominal(), true);
  OUprocess& a = *cached->proc;
  OUprocess& b = *fresh->proc;
  a.reset(0.0);
  b.reset(0.0);
  const double steps[] = {1.0, 0.5, 0.375, 1.0, 0.5, 1.0, 0.25, 0.5, 0.625};  // exact sums
  double t = 0.0;
  for (double dt : steps) {
    t += dt;
    a.addTime(t);
    filterTestAccess::steps(b).clear();
    b.addTime(t);
    a.removeTime(t - 0.75, false);
    b.removeTime(t - 0.75, false);
  }
  ASSERT_EQ(a.steps().kept().size(), 2u);  // 1 and 0.5 came back; the others did not
  EXPECT_EQ(a.steps().kept()[0].dt, 1.0);
  EXPECT_EQ(a.steps().kept()[1].dt, 0.5);
  auto same = [](const arma::mat& x, const arma::mat& y) {
    return arma::size(x) == arma::size(y) && arma::approx_equal(x, y, "absdiff", 0.0);
  };
  EXPECT_TRUE(same(stateOf(a).value.m, stateOf(b).value.m) &&
              same(stateOf(a).value.P, stateOf(b).value.P));
  EXPECT_TRUE(same(stateOf(a).value.z, stateOf(b).value.z) &&
              same(stateOf(a).value.W, stateOf(b).value.W) &&
              same(stateOf(a).value.C, stateOf(b).value.C));
  for (std::size_t k = 0; k < stateOf(a).d.size(); ++k) {
    EXPECT_TRUE(same(stateOf(a).d[k].P, stateOf(b).d[k].P) &&
                same(stateOf(a).d[k].W, stateOf(b).d[k].W))
        << "record " << k;
  }
  for (std::size_t c = 0; c < stateOf(a).dd.size(); ++c) {
    EXPECT_TRUE(same(stateOf(a).dd[c].P, stateOf(b).dd[c].P) &&
                same(stateOf(a).dd[c].W, stateOf(b).dd[c].W))
        << "pair " << c;
  }
}
