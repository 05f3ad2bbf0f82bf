// The merge map of kept intervals against its dense matrix, and a pass over a series whose
// averaging intervals hold hundreds of points, with and without merging: the same values, and a
// stack that stays at one block per run between pending starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "filter/OUprocess.h"
#include "filterTestAccess.h"
#include "moments/intervalMerge.h"
#include "filter/seriesWalk.h"

namespace {

const double kRelSame = 1e-11;  // one quantity along two paths of the filter, hundreds of steps

// The rows before the first block (random levels) map to themselves.
arma::mat dense(const intervalMerge& m) {
  arma::mat M(m.newRows(), m.oldRows(), arma::fill::zeros);
  for (arma::uword i = 0; i < m.lead; ++i) M(i, i) = 1.0;
  for (std::size_t j = 0; j < m.run.size(); ++j)
    for (arma::uword i = 0; i < m.n; ++i)
      M(m.lead + m.run[j] * m.n + i, m.lead + j * m.n + i) = m.weight[j];
  return M;
}

bool same(const arma::mat& a, const arma::mat& b, double tol) {
  if (arma::size(a) != arma::size(b)) return false;
  if (a.n_elem == 0) return true;
  return arma::abs(a - b).max() <= tol * std::max(1.0, arma::abs(b).max());
}

}  // namespace

TEST(intervalMerge, MapIsTheLengthWeightedMeanOfEachRun) {
  struct Case {
    std::vector<double> times;
    std::set<std::size_t> keep;  // inner boundaries that stay
    arma::uword n;
    std::vector<arma::uword> run;
    std::vector<double> weight;
    arma::uword lead;
  } cases[] = {
      {{0, 1, 3, 4, 6}, {2}, 1, {0, 0, 1, 1}, {1.0 / 3, 2.0 / 3, 1.0 / 3, 2.0 / 3}, 0},
      {{0, 1, 3, 4, 6}, {1, 2, 3}, 2, {0, 1, 2, 3}, {1, 1, 1, 1}, 0},  // nothing merges
      {{0, 0.5, 2}, {}, 2, {0, 0}, {0.25, 0.75}, 0},
      {{2.5}, {}, 1, {}, {}, 0},  // no interval
      {{0, 1, 3, 4, 6}, {2}, 2, {0, 0, 1, 1}, {1.0 / 3, 2.0 / 3, 1.0 / 3, 2.0 / 3}, 2},  // levels
      {{2.5}, {}, 2, {}, {}, 2},  // levels alone
  };
  arma::arma_rng::set_seed(3);
  for (const Case& c : cases) {
    intervalMerge m;
    m.assign(c.times, c.n, [&](std::size_t b) { return c.keep.count(b) > 0; }, c.lead);
    EXPECT_EQ(m.run, c.run);
    ASSERT_EQ(m.weight.size(), c.weight.size());
    for (std::size_t j = 0; j < c.weight.size(); ++j) EXPECT_NEAR(m.weight[j], c.weight[j], 1e-15);
    EXPECT_EQ(m.merges(), c.run.size() > 0 && c.run.back() + 1 < c.run.size());

    const arma::mat M = dense(m);
    const arma::uword r = m.oldRows(), q = m.newRows();
    arma::mat X = arma::randn(r, 3), W = arma::randn(r, r), Y = arma::randn(q, 2),
              L = arma::randn(q, q);
    const arma::mat X0 = X, W0 = W, Y0 = Y, L0 = L;
    m.rows(X);
    m.both(W);
    m.rowsTransposed(Y);
    m.bothTransposed(L);
    EXPECT_TRUE(same(X, M * X0, 1e-15));
    EXPECT_TRUE(same(W, M * W0 * M.t(), 1e-15));
    EXPECT_TRUE(same(Y, M.t() * Y0, 1e-15));
    EXPECT_TRUE(same(L, M.t() * L0 * M, 1e-15));
  }
}

namespace {

const unsigned kP = 2;  // theta_0 and A_01

OUparam param(double dTheta, double dDrift) {
  OUparam p;
  p.theta = arma::vec{0.3 * dTheta, 0.0};
  p.groupOffset = arma::vec();
  p.drift = arma::mat{{0.9, 0.25 * dDrift}, {-0.15, 0.6}};
  p.diffusion = arma::mat{{0.5, 0.1}, {0.1, 0.3}};
  p.extraVarAdd = p.extraVarMult = p.extraVarPow = p.varCenter = arma::vec();
  p.beta = arma::vec();
  p.hasExo = false;
  p.indexByGroup = false;
  p.hasStart = false;
  p.start = p.theta;
  return p;
}

// Points of one series: k instants and k/2 output times inside two overlapping averages
// with distinct starts, a third sharing the second's start, and markers where starts need them.
std::vector<seriesPoint> crowdedPoints(unsigned k) {
  std::vector<seriesPoint> pts;
  auto add = [&](int type, int variable, double s, double e, double value) {
    seriesPoint p;
    p.type = static_cast<pointKind>(type);
    p.variable = variable;
    p.startTime = s;
    p.endTime = e;
    p.value = value;
    p.varianceInput = 0.1;
    pts.push_back(p);
  };
  arma::arma_rng::set_seed(11);
  const arma::vec inside = arma::sort(arma::randu(k) * 24.0 + 0.5);
  for (unsigned i = 0; i < k; ++i) {
    add(3, static_cast<int>(i % 2), inside(i), inside(i), std::sin(static_cast<double>(i)));
    if (i % 2 == 0) add(4, 0, inside(i) + 0.01, inside(i) + 0.01, 0.0);
  }
  add(3, 0, 0.0, 20.0, 0.4);
  add(3, 1, 5.0, 25.0, -0.2);
  add(3, 0, 5.0, 15.0, 0.1);
  add(3, 1, 0.0, 0.0, 0.3);
  add(2, 0, 5.0, 5.0, 0.0);
  std::sort(pts.begin(), pts.end());
  double m = arma::datum::inf;
  for (std::size_t i = pts.size(); i-- > 0;) {
    m = std::min(m, pts[i].startTime);
    pts[i].minFutureStart = m;
  }
  return pts;
}

struct PassResult {
  double logLik = 0.0;
  arma::mat score, hessian;
  arma::cube means, variances;
  arma::uword maxRows = 0;
};

// The pass as the likelihood evaluation walks it, with or without merging kept intervals.
PassResult runPass(const std::vector<seriesPoint>& pts, bool derivatives, bool merge) {
  const OUparam p = param(1.0, 1.0);
  std::vector<OUparam> d, dd;
  if (derivatives) {
    OUparam zero = param(0.0, 0.0);
    zero.drift.zeros();
    zero.diffusion.zeros();
    d.assign(kP, zero);
    d[0].theta(0) = 1.0;
    d[0].start(0) = 1.0;
    d[1].drift(0, 1) = 1.0;
    dd.assign(kP * (kP + 1) / 2, zero);
  }
  OUprocess proc(p, d, dd, !derivatives, false);
  pendingStarts pending(pts);
  double current = pts.front().minFutureStart;
  proc.reset(current);
  PassResult out;
  for (const seriesPoint& pt : pts) {
    proc.removeTime(pt.minFutureStart, false);
    if (pt.endTime > current) {
      proc.addTime(pt.endTime);
      current = pt.endTime;
    }
    proc.removeTime(pt.minFutureStart, true);
    if (pt.type == pointKind::observation && pt.startTime >= pt.endTime)
      proc.addInstantaneousObservation(pt);
    if (pt.type == pointKind::observation && pt.startTime < pt.endTime)
      proc.addNoninstantaneousObservation(pt);
    if (pt.type == pointKind::output) proc.recordOutput();
    out.maxRows = std::max(out.maxRows, stateOf(proc).value.z.n_rows);
    pending.handled(pt);
    if (merge) proc.mergeIntervals(pending.times());
    for (const Moments& M : stateOf(proc).dd) EXPECT_EQ(M.W.n_rows, stateOf(proc).value.z.n_rows);
  }
  out.logLik = proc.logLik();
  out.score = proc.score();
  out.hessian = proc.hessian();
  std::vector<double> times;
  proc.smoother().smoothBackward(times, out.means, out.variances);
  return out;
}

}  // namespace

TEST(mergeIntervals, CrowdedIntervalsKeepTheirValuesWithABoundedStack) {
  const std::vector<seriesPoint> pts = crowdedPoints(160);
  for (bool derivatives : {false, true}) {
    SCOPED_TRACE(derivatives ? "score and Hessian" : "log-likelihood and smoother");
    const PassResult merged = runPass(pts, derivatives, true);
    const PassResult full = runPass(pts, derivatives, false);
    EXPECT_LE(std::fabs(merged.logLik - full.logLik), kRelSame * std::fabs(full.logLik));
    EXPECT_TRUE(same(merged.score, full.score, kRelSame));
    EXPECT_TRUE(same(merged.hessian, full.hessian, kRelSame));
    ASSERT_EQ(merged.means.n_slices, full.means.n_slices);
    for (arma::uword k = 0; k < full.means.n_slices; ++k) {
      EXPECT_TRUE(same(merged.means.slice(k), full.means.slice(k), kRelSame)) << "record " << k;
      EXPECT_TRUE(same(merged.variances.slice(k), full.variances.slice(k), kRelSame))
          << "record " << k;
    }
    // pending starts 0 and 5 and the current time bound the runs: at most three blocks of two
    // rows, and one more for the step that has just been added
    EXPECT_LE(merged.maxRows, 8u);
    EXPECT_GT(full.maxRows, 300u);
  }
}
