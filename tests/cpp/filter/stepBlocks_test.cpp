#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OUfamily.h"
#include "transition/stepBlocks.h"
#include "transition/stepDoubling.h"
#include "transition/stepMethod.h"

namespace {

using oufamily::allClose;
using oufamily::closeTo;
using oufamily::parts;

// The doubling is exact for any drift: the blocks must agree with it to rounding.
const double kTolValue = 1e-12;  // relative to the largest element
const double kTolDerivative = 1e-11;

arma::umat patternOf(const arma::mat& A) { return arma::umat(A != 0.0); }

struct StructureCase {
  const char* what;
  arma::mat A;
  std::vector<arma::uword> walk, invertible;  // walk empty: the structure does not hold
};

TEST(stepBlocks, FindsWalksAndTrendsBesideInvertibleBlocks) {
  const std::vector<StructureCase> cases = {
      {"walk beside OU", arma::mat{{0.0, 0.0}, {0.0, 0.9}}, {0}, {1}},
      {"OU beside walk", arma::mat{{0.9, 0.0}, {0.0, 0.0}}, {1}, {0}},
      // the slope drives the level: slope first, so that the walk block is lower triangular
      {"trend", arma::mat{{0.0, -1.0}, {0.0, 0.0}}, {1, 0}, {}},
      {"trend beside coupled OU",
       arma::mat{{0.8, 0.0, 0.3, 0.0}, {0.0, 0.0, 0.0, -1.0}, {-0.2, 0.0, 0.5, 0.0},
                 {0.0, 0.0, 0.0, 0.0}},
       {3, 1}, {0, 2}},
      {"stationary", arma::mat{{0.8, 0.1}, {0.0, 0.5}}, {}, {}},
      // an OU component pulled towards a walk: the coupling block
      {"OU tracking a walk", arma::mat{{0.8, -0.8}, {0.0, 0.0}}, {1}, {0}},
      // a walk pulled by an OU component is not a walk
      {"walk driven by OU", arma::mat{{0.0, -0.8}, {0.0, 0.5}}, {}, {}},
      {"a loop of zero diagonal", arma::mat{{0.0, 1.0}, {-1.0, 0.0}}, {}, {}},
  };
  for (const StructureCase& c : cases) {
    SCOPED_TRACE(c.what);
    const driftBlocks b = findDriftBlocks(patternOf(c.A), c.A);
    EXPECT_EQ(std::vector<arma::uword>(b.walk.begin(), b.walk.end()), c.walk);
    if (b.holds()) {
      EXPECT_EQ(std::vector<arma::uword>(b.invertible.begin(), b.invertible.end()),
                c.invertible);
    }
  }
  // the pattern, not the value, decides: a free entry at zero by chance, an unknown pattern
  const arma::mat A{{0.0, 0.0}, {0.0, 0.9}};
  EXPECT_FALSE(findDriftBlocks(arma::umat{{1, 0}, {0, 1}}, A).holds());
  EXPECT_FALSE(findDriftBlocks(arma::umat(), A).holds());
  EXPECT_FALSE(findDriftBlocks(arma::umat{{0, 0}, {0, 1}}, arma::mat{{0.1, 0.0}, {0.0, 0.9}})
                   .holds());
}

// Random walk x2 beside an OU x1 of rate a with correlated noises (s12): by the joint ODEs,
//   Qdt_12 = s12 (1 - e) / a,  C_12 = s12 (t - (1 - e) / a) / a,
//   C_21 = s12 ((1 - e) / a - t e) / a,  M_12 = int (C_12 + C_21),  e = exp(-a t).
TEST(stepBlocks, CrossTermsOfAWalkBesideOUHaveTheirClosedForms) {
  const double a = 0.7, s11 = 0.5, s12 = 0.2, s22 = 0.9;
  const arma::mat A{{a, 0.0}, {0.0, 0.0}}, S{{s11, s12}, {s12, s22}};
  const driftBlocks b = findDriftBlocks(patternOf(A), A);
  for (double t : {0.4, 3.0, 40.0}) {
    SCOPED_TRACE("dt " + std::to_string(t));
    const stepMoments m = stepBlocks(b, A, S, t);
    const double e = std::exp(-a * t), f = (1 - e) / a;
    const double C12 = s12 * (t - f) / a, C21 = s12 * (f - t * e) / a;
    const double intC12 = s12 * (t * t / 2 - (t - f) / a) / a;
    const double intC21 = s12 * ((t - f) / a - (1 - e * (1 + a * t)) / (a * a)) / a;
    const arma::mat got{m.Qdt(0, 1), m.Qdt(1, 0), m.Cz(0, 1), m.Cz(1, 0), m.Vavg(0, 1),
                        m.Vavg(1, 0)};
    const double v = (intC12 + intC21) / (t * t);
    EXPECT_TRUE(closeTo(got, arma::mat{s12 * f, s12 * f, C12 / t, C21 / t, v, v}, kTolValue, 0.0));
    // the walk alone: G = 1, Qdt = q dt, Cz = q dt / 2, Vavg = q dt / 3
    EXPECT_NEAR(m.G(1, 1), 1.0, 1e-15);
    EXPECT_NEAR(m.Qdt(1, 1), s22 * t, kTolValue * s22 * t);
    EXPECT_NEAR(m.Cz(1, 1), s22 * t / 2, kTolValue * s22 * t);
    EXPECT_NEAR(m.Vavg(1, 1), s22 * t / 3, kTolValue * s22 * t);
  }
}

// Random drifts of the structure, scattered over the components by a permutation: an
// invertible block (m) with positive eigenvalues and a strictly triangular walk block (w).
struct RandomCase {
  arma::mat A, Sigma, dAi, dAj, ddA, dSi, dSj, ddS;
};

RandomCase randomCase(arma::uword m, arma::uword w, bool chain, unsigned seed,
                      bool couple = false) {
  arma::arma_rng::set_seed(seed);
  const arma::uword n = m + w;
  arma::mat A(n, n, arma::fill::zeros), mask(n, n, arma::fill::zeros);
  if (m > 0) {
    // a symmetric part of at least 0.4 keeps every rate above it: slower rates cost the
    // closed forms' second derivatives digits, as they do those of a whole drift
    const arma::mat X = arma::randn(m, m), R = arma::randn(m, m);
    A.submat(0, 0, m - 1, m - 1) = X * X.t() / m + 0.4 * arma::eye(m, m) + 0.3 * (R - R.t());
    mask.submat(0, 0, m - 1, m - 1).ones();
  }
  if (couple && m > 0) {
    A.submat(0, m, m - 1, n - 1) = 0.6 * arma::randn(m, w);
    mask.submat(0, m, m - 1, n - 1).ones();
  }
  for (arma::uword i = m + 1; i < n && chain; ++i) {
    A(i, i - 1) = arma::randn();
    mask(i, i - 1) = 1.0;
  }
  const arma::uvec perm = arma::randperm(n);
  const arma::mat L = arma::randn(n, n);
  const arma::mat Sigma = L * L.t() / n + 0.1 * arma::eye(n, n);
  const auto onMask = [&](double scale) { return arma::mat(scale * arma::randn(n, n) % mask); };
  const auto sym = [&](double scale) {
    const arma::mat R = scale * arma::randn(n, n);
    return arma::mat(R + R.t());
  };
  RandomCase c{A, Sigma, onMask(0.3), onMask(0.3), onMask(0.1), sym(0.2), sym(0.2), sym(0.05)};
  for (arma::mat* X : {&c.A, &c.Sigma, &c.dAi, &c.dAj, &c.ddA, &c.dSi, &c.dSj, &c.ddS})
    *X = X->submat(perm, perm);
  return c;
}

// The in-place two-component forms against the general block path (the same drift with its
// one-rate shortcut turned off) and the doubling, with the walk on either side and outputs that
// start at any size; any other structure is declined and left alone.
TEST(stepBlocks, SmallOneRateStepEqualsTheGeneralBlocks) {
  const arma::mat S{{0.5, 0.2}, {0.2, 0.9}};
  for (int walkFirst = 0; walkFirst < 2; ++walkFirst) {
    const arma::mat A = walkFirst ? arma::mat{{0.0, 0.0}, {0.0, 0.7}}
                                  : arma::mat{{0.7, 0.0}, {0.0, 0.0}};
    const driftBlocks b = findDriftBlocks(patternOf(A), A);
    ASSERT_TRUE(b.oneRate);
    driftBlocks general = b;
    general.oneRate = false;
    for (double dt : {1e-3, 0.4, 3.0, 40.0}) {
      SCOPED_TRACE("walk first " + std::to_string(walkFirst) + ", dt " + std::to_string(dt));
      stepMoments m{arma::mat(), arma::mat(3, 1), arma::mat(2, 2).fill(7.0), arma::mat(2, 2)};
      ASSERT_TRUE(smallOneRateStep(b, S, dt, m.G, m.Qdt, m.Vavg, m.Cz));
      EXPECT_TRUE(allClose(m, stepBlocks(general, A, S, dt), kTolValue));
      EXPECT_TRUE(allClose(m, stepDoubling(A, S, dt), kTolValue));
    }
  }
  const arma::mat coupled{{0.7, 0.3}, {0.0, 0.0}}, three = arma::diagmat(arma::vec{0.7, 0.0, 0.0});
  arma::mat G(2, 2, arma::fill::ones), Q = G, V = G, C = G;
  EXPECT_FALSE(smallOneRateStep(findDriftBlocks(patternOf(coupled), coupled), S, 1.0, G, Q, V, C));
  EXPECT_FALSE(smallOneRateStep(findDriftBlocks(patternOf(three), three), arma::eye(3, 3), 1.0, G,
                                Q, V, C));
  EXPECT_TRUE(arma::all(arma::vectorise(G + Q + V + C) == 4.0));
}

TEST(stepBlocks, EqualTheDoublingOnRandomDrifts) {
  struct Shape {
    arma::uword m, w;
    bool chain;   // the walks drive each other (an integrated walk, a trend)
    bool couple;  // the other block drifts towards the walks
  };
  const std::vector<Shape> shapes = {
      {0, 1, false, false}, {1, 1, false, false}, {0, 2, true, false}, {1, 2, true, false},
      {2, 1, false, false}, {2, 2, true, false},  {1, 3, true, false}, {3, 1, false, false},
      {2, 2, false, false}, {1, 2, false, false}, {1, 1, false, true}, {2, 1, false, true},
      {1, 2, true, true},   {2, 2, true, true}};
  unsigned seed = 11;
  for (const Shape& sh : shapes) {
    for (double dt : {0.6, 4.0, 25.0}) {
      const RandomCase c = randomCase(sh.m, sh.w, sh.chain, ++seed, sh.couple);
      SCOPED_TRACE("m " + std::to_string(sh.m) + ", w " + std::to_string(sh.w) +
                   (sh.couple ? ", coupled" : "") + ", dt " + std::to_string(dt));
      const driftBlocks b = findDriftBlocks(patternOf(c.A) + patternOf(c.dAi), c.A);
      ASSERT_TRUE(b.holds());
      EXPECT_TRUE(allClose(stepBlocks(b, c.A, c.Sigma, dt), stepDoubling(c.A, c.Sigma, dt),
                           kTolValue));
      EXPECT_TRUE(allClose(stepBlocksD(b, c.A, c.Sigma, dt, c.dAi, c.dSi),
                           stepDoublingD(c.A, c.Sigma, dt, c.dAi, c.dSi), kTolDerivative));
      EXPECT_TRUE(allClose(
          stepBlocksDD(b, c.A, c.Sigma, dt, c.dAi, c.dSi, c.dAj, c.dSj, c.ddA, c.ddS),
          stepDoublingDD(c.A, c.Sigma, dt, c.dAi, c.dSi, c.dAj, c.dSj, c.ddA, c.ddS),
          kTolDerivative));
      // a record that moves the diffusion alone
      EXPECT_TRUE(allClose(stepBlocksD(b, c.A, c.Sigma, dt, 0 * c.dAi, c.dSi),
                           stepDoublingD(c.A, c.Sigma, dt, 0 * c.dAi, c.dSi), kTolDerivative));
    }
  }
}

TEST(stepBlocks, BackwardContractsTheForwardDerivatives) {
  // one rate beside walks (its own closed forms), two rates beside a trend, two rates pulled
  // towards a trend
  for (const int kind : {0, 1, 2}) {
    const std::pair<int, int> mw{kind == 0 ? 1 : 2, 2};
    const RandomCase c = randomCase(mw.first, mw.second, kind > 0, 5, kind == 2);
    const arma::uword n = c.A.n_rows;
    const driftBlocks b = findDriftBlocks(patternOf(c.A) + patternOf(c.dAi), c.A);
    SCOPED_TRACE("case " + std::to_string(kind));
    ASSERT_EQ(b.oneRate, kind == 0);
    ASSERT_EQ(b.coupled, kind == 2);
    const double dt = 3.0;
    const stepMoments bar{arma::randn(n, n), arma::randn(n, n), arma::randn(n, n),
                          arma::randn(n, n)};
    std::vector<OUparam> records(3);
    records[0].drift = c.dAi;
    records[0].diffusion = c.dSi;
    records[1].drift = arma::zeros(n, n);
    records[1].diffusion = c.dSj;
    records[2].drift = arma::zeros(n, n);  // a record the step does not see
    records[2].diffusion = arma::zeros(n, n);
    arma::mat score(3, 1, arma::fill::ones);
    stepBlocksBackward(b, c.A, c.Sigma, dt, bar, records, score);
    for (std::size_t k = 0; k < records.size(); ++k) {
      const std::vector<arma::mat> d =
          parts(stepDoublingD(c.A, c.Sigma, dt, records[k].drift, records[k].diffusion));
      const std::vector<arma::mat> w = parts(bar);
      double expected = 1.0;
      for (int q = 0; q < 4; ++q) expected += arma::accu(w[q] % d[q]);
      EXPECT_NEAR(score(k, 0), expected, 1e-11 * std::max(1.0, std::abs(expected)));
    }
  }
}

TEST(stepBlocks, ChosenWhereTheStructureHoldsAndTheStepIsLong) {
  const arma::mat A{{0.0, 0.0}, {0.0, 0.9}};
  const driftBlocks b = findDriftBlocks(patternOf(A), A);
  EXPECT_EQ(chooseStep(0.9, 0.0, 2.0, &b).method, stepMethod::blocks);
  EXPECT_EQ(chooseStep(0.9, 0.0, 2.0, &b).method, stepMethod::blocks);
  EXPECT_EQ(chooseStep(0.9, 0.0, 1e-4, &b).method, stepMethod::powerSeries);
  EXPECT_EQ(chooseStep(0.9, 0.0, 2.0).method, stepMethod::doubling);
  // a slow direction of the invertible block, which its closed forms would lose
  const arma::mat slow{{1e-7, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}};
  const driftBlocks s = findDriftBlocks(patternOf(slow), slow);
  ASSERT_TRUE(s.holds());
  EXPECT_EQ(chooseStep(1.0, 0.0, 2.0, &s).method, stepMethod::doubling);
  const arma::mat trend{{0.0, -1.0}, {0.0, 0.0}};
  const driftBlocks t = findDriftBlocks(patternOf(trend), trend);
  const stepChoice walks = chooseStep(1.0, 0.0, 50.0, &t);
  EXPECT_EQ(walks.method, stepMethod::powerSeries);  // exact: the series ends
  EXPECT_EQ(walks.seriesTerms, 2);
}

}  // namespace
