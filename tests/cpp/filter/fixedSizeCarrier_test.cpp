#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "OUfamily.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"
#include "transition/closedFormStep.h"
#include "transition/fixedMatrix.h"
#include "transition/stepDoubling.h"

namespace {

// The fixed-size carrier against the plain one and the matrix expressions: to rounding. The filter of one or two
// components against the general path of a larger block-diagonal model with the same block:
// the step methods may differ there (series against closed form, Pade against the closed-form
// exponential), so agreement is to kTolPath, relative with the floor kFloor, for the values and
// for their derivatives alike.
const double kTolKernel = 1e-14;
const double kTolPath = 1e-12;
const double kFloor = 1e-12;

void expectClose(const arma::mat& got, const arma::mat& want, double tol) {
  ASSERT_TRUE(arma::size(got) == arma::size(want));
  const double scale = std::max(arma::abs(want).max(), kFloor);
  EXPECT_LE(arma::abs(got - want).max(), tol * scale) << "got\n" << got << "want\n" << want;
}

// G of a short step from its series, summed directly.
arma::mat plainSeries(const arma::mat& A, const arma::mat& Sigma, double dt) {
  arma::mat term = arma::eye(arma::size(A)), G = term;
  for (int k = 1; k <= 6; ++k) {
    term = term * (-A * dt) / (k + 1.0);
    G += term;
  }
  return G;
}

arma::mat spd(arma::uword n, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  const arma::mat L = arma::randn(n, n);
  return L * L.t() + 0.1 * arma::eye(n, n);
}

// The step's routines on fixed-size matrices (n = 1, 2) against the same routines on plain ones
// (the doubling and the series) and against the matrix expressions they stand for (the terms).
TEST(fixedSizeCarrier, StepRoutinesEqualThePlainOnesAndTheMatrixExpressions) {
  const auto onFixed = [](const arma::mat& A, const arma::mat& Sigma, double dt, bool doubling,
                          int terms) {
    stepMoments out;
    onFixedSize(A.n_rows, [&](auto size) {
      using M = fixedMatrix<decltype(size)::value>;
      const momentsOf<M> m = doubling ? doublingOn(M::of(A), M::of(Sigma), dt)
                                      : seriesOn(M::of(A), M::of(Sigma), dt, terms);
      m.G.into(out.G);
      m.Qdt.into(out.Qdt);
      m.Vavg.into(out.Vavg);
      m.Cz.into(out.Cz);
    });
    return out;
  };
  for (arma::uword n : {1u, 2u}) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << "n = " << n << ", seed " << seed);
      arma::arma_rng::set_seed(100 + seed);
      const arma::mat E = arma::randn(n, n);
      const arma::mat Sigma = spd(n, 200 + seed), V = spd(n, 300 + seed);
      const arma::mat I = arma::eye(n, n);
      const arma::mat A = spd(n, 800 + seed) + 0.3 * arma::randn(n, n);

      for (double dt : {0.003, 0.4, 5.0}) {
        const stepMoments plainD = stepDoubling(A, Sigma, dt), fixedD = onFixed(A, Sigma, dt, true, 0);
        const stepMoments plainS = stepSeries(A, Sigma, dt, 6), fixedS = onFixed(A, Sigma, dt, false, 6);
        for (const auto& pair : {std::make_pair(&plainD, &fixedD), std::make_pair(&plainS, &fixedS)}) {
          expectClose(pair.second->G, pair.first->G, kTolKernel);
          expectClose(pair.second->Qdt, pair.first->Qdt, kTolKernel);
          expectClose(pair.second->Vavg, pair.first->Vavg, kTolKernel);
          expectClose(pair.second->Cz, pair.first->Cz, kTolKernel);
        }
      }

      stepTerms t;
      stepStateTerms(t, 1.0, stepChoice{stepMethod::closedForm, 0}, A, Sigma, E, V);
      const arma::mat Q = V - E * V * E.t();
      expectClose(t.ImE, I - E, kTolKernel);
      expectClose(t.q, arma::vectorise(Sigma - E * Sigma * E.t()), kTolKernel);
      expectClose(t.Qdt, 0.5 * (Q + Q.t()), kTolKernel);
      const arma::mat ImE = t.ImE, Qdt = t.Qdt;

      // the series' state terms: I - E = A G dt, q = vec(A Qdt + Qdt A')
      stepTerms ts;
      ts.method = stepMethod::powerSeries;
      stepStateTerms(ts, 0.003, stepChoice{stepMethod::powerSeries, 6}, A, Sigma, E, V);
      expectClose(ts.G, plainSeries(A, Sigma, 0.003), kTolKernel);
      expectClose(ts.ImE, A * ts.G * 0.003, kTolKernel);
      expectClose(ts.q, arma::vectorise(A * ts.Qdt + ts.Qdt * A.t()), kTolKernel);

      // the average's terms, from the closed forms and with G from a series
      const double dt = 0.3 * seed;
      const arma::mat Ainv = arma::inv(spd(n, 600 + seed) + 0.2 * arma::randn(n, n));
      for (bool series : {false, true}) {
        SCOPED_TRACE(series ? "G given" : "closed forms");
        stepTerms t;
        t.method = series ? stepMethod::powerSeries : stepMethod::closedForm;
        t.ImE = ImE;
        t.Qdt = Qdt;
        if (series) t.G = spd(n, 700 + seed);
        const arma::mat G = series ? t.G : arma::mat(Ainv * ImE / dt);
        stepAverageProducts(t, dt, Ainv, Sigma, E);
        expectClose(t.AinvT, Ainv.t(), kTolKernel);
        expectClose(t.G, G, kTolKernel);
        expectClose(t.ImG, I - G, kTolKernel);
        expectClose(t.GSigma, G * Sigma, kTolKernel);
        expectClose(t.SigmaAinvT, Sigma * Ainv.t(), kTolKernel);
        if (series) {
          EXPECT_TRUE(t.Hv.is_empty() && t.Cv.is_empty());
          continue;
        }
        expectClose(t.Hv,
                    arma::vectorise(Ainv * (I - G) * Sigma - G * Sigma * Ainv.t() +
                                    Qdt * Ainv.t() / dt),
                    kTolKernel);
        expectClose(t.Cv, arma::vectorise(Sigma * G.t() - G * Sigma * E.t()), kTolKernel);
      }
    }
  }
}

OUparam model(const arma::mat& A, const arma::mat& Sigma, const arma::vec& theta,
              const arma::vec& startDeviation, bool hasStart) {
  OUparam p;
  p.hasStart = hasStart;
  p.drift = A;
  p.diffusion = Sigma;
  p.theta = theta;
  p.start = theta + startDeviation;
  return p;
}

arma::mat blockDiag(const arma::mat& X, const arma::mat& Y) {
  arma::mat out(X.n_rows + Y.n_rows, X.n_cols + Y.n_cols, arma::fill::zeros);
  out.submat(0, 0, X.n_rows - 1, X.n_cols - 1) = X;
  out.submat(X.n_rows, X.n_cols, out.n_rows - 1, out.n_cols - 1) = Y;
  return out;
}

seriesPoint observed(int k, double start, double end, double value) {
  seriesPoint p;
  p.variable = k;
  p.startTime = start;
  p.endTime = end;
  p.value = value;
  p.varianceInput = 0.2;
  p.minFutureStart = start;
  return p;
}

// Instants on an empty stack (the first half, which keeps no averages), then steps that keep
// their averages with instants and averages over the last two steps, at irregular times with
// short steps among them.
void walk(OUprocess& f, arma::uword n, unsigned seed) {
  std::mt19937 gen(seed);
  std::exponential_distribution<double> gap(1.0);
  std::uniform_int_distribution<int> component(0, static_cast<int>(n) - 1);
  std::normal_distribution<double> value(0.0, 1.0);
  const int steps = 60;
  f.reset(0.0);
  std::vector<double> times{0.0};
  for (int i = 0; i < steps; ++i) {
    const double dt = (i % 7 == 3) ? 0.004 : gap(gen);
    const double t = times.back() + dt;
    times.push_back(t);
    const bool keep = i >= steps / 2;
    if (keep && times.size() > 3) f.removeTime(times[times.size() - 3], false);
    f.addTime(t, keep);
    const int k = component(gen);
    if (keep && i % 3 == 0 && times.size() > 2) {
      f.addNoninstantaneousObservation(observed(k, times[times.size() - 3], t, value(gen)));
    } else {
      f.addInstantaneousObservation(observed(k, t, t, value(gen)));
    }
  }
}

// The unobserved block that makes the larger model take the general path.
const arma::mat kAextra{{0.9, 0.2}, {-0.3, 1.3}};
const arma::mat kSigmaExtra{{0.5, 0.1}, {0.1, 0.7}};

// The first n components of the larger model's moments: z keeps the first n of every block of
// n + 2 rows.
void expectSameBlock(const Moments& S, const Moments& L, arma::uword n, double tol) {
  const arma::uword last = n - 1;
  expectClose(S.m, L.m.rows(0, last), tol);
  expectClose(S.P, L.P.submat(0, 0, last, last), tol);
  ASSERT_EQ(S.z.n_rows % n, 0u);
  const arma::uword blocks = S.z.n_rows / n;
  ASSERT_EQ(L.z.n_rows, blocks * (n + 2));
  arma::uvec rows(blocks * n);
  for (arma::uword b = 0; b < blocks; ++b)
    for (arma::uword i = 0; i < n; ++i) rows(b * n + i) = b * (n + 2) + i;
  expectClose(S.z, L.z.rows(rows), tol);
  expectClose(S.W, L.W.submat(rows, rows), tol);
  expectClose(S.C, L.C.submat(rows, arma::regspace<arma::uvec>(0, last)), tol);
}

TEST(fixedSizeCarrier, FilterAgreesWithTheGeneralPathOfALargerModel) {
  struct Case {
    const char* what;
    arma::mat A, Sigma;
    bool hasStart;
  };
  const std::vector<Case> cases = {
      {"n = 1", arma::mat(1, 1, arma::fill::value(0.8)), arma::mat(1, 1, arma::fill::value(1.3)),
       false},
      {"n = 1 from a start", arma::mat(1, 1, arma::fill::value(2.5)),
       arma::mat(1, 1, arma::fill::value(0.4)), true},
      {"n = 2, real eigenvalues", arma::mat{{1.1, 0.3}, {0.2, 0.7}},
       arma::mat{{0.9, 0.2}, {0.2, 0.5}}, false},
      {"n = 2, complex eigenvalues", arma::mat{{0.6, 1.5}, {-1.2, 0.8}},
       arma::mat{{0.7, -0.1}, {-0.1, 1.1}}, false},
      {"n = 2, complex, from a start", arma::mat{{0.4, -2.0}, {1.7, 0.9}},
       arma::mat{{1.2, 0.3}, {0.3, 0.4}}, true},
      {"n = 2, nearly repeated eigenvalue", arma::mat{{1.0, 1e-4}, {0.0, 1.0 + 1e-7}},
       arma::mat{{0.8, 0.1}, {0.1, 0.6}}, false},
  };
  const std::vector<OUparam> none;
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const arma::uword n = c.A.n_rows;
    const arma::vec theta = arma::linspace(0.3, -0.2, n);
    const arma::vec start = arma::linspace(0.4, -0.3, n);
    const OUparam small = model(c.A, c.Sigma, theta, start, c.hasStart);
    const OUparam large = model(blockDiag(c.A, kAextra), blockDiag(c.Sigma, kSigmaExtra),
                                arma::join_cols(theta, arma::vec{0.1, 0.5}),
                                arma::join_cols(start, arma::vec{0.2, -0.1}), c.hasStart);
    OUprocess fs(small, none, none, false, false), fl(large, none, none, false, false);
    walk(fs, n, seed);
    walk(fl, n, seed);
    ++seed;
    EXPECT_NEAR(fs.logLik(), fl.logLik(), kTolPath * std::fabs(fl.logLik()));
    expectSameBlock(stateOf(fs).value, stateOf(fl).value, n, kTolPath);
  }
}

// The same with first and second derivatives: the two-component family of the derivative tests,
// each record embedded with zero derivatives of the extra block.
OUparam embedded(const OUparam& p, bool value) {
  OUparam out = p;
  const arma::mat zero2(2, 2, arma::fill::zeros);
  out.drift = blockDiag(p.drift, value ? kAextra : zero2);
  out.diffusion = blockDiag(p.diffusion, value ? kSigmaExtra : zero2);
  out.theta =
      arma::join_cols(p.theta, value ? arma::vec{0.1, 0.5} : arma::vec(2, arma::fill::zeros));
  out.start =
      arma::join_cols(p.start, value ? arma::vec{0.2, -0.1} : arma::vec(2, arma::fill::zeros));
  return out;
}

TEST(fixedSizeCarrier, DerivativesAgreeWithTheGeneralPathOfALargerModel) {
  for (bool hasStart : {false, true}) {
    SCOPED_TRACE(hasStart ? "from a start" : "stationary start");
    oufamily::Family fam;
    fam.hasStart = hasStart;
    const arma::vec p = oufamily::Family::nominal();
    const std::unique_ptr<oufamily::Filter> fs = oufamily::makeFilter(fam, p, true);
    oufamily::Filter large;
    large.param = embedded(fs->param, true);
    for (const OUparam& d : fs->d) large.d.push_back(embedded(d, false));
    for (const OUparam& d : fs->dd) large.dd.push_back(embedded(d, false));
    OUprocess fl(large.param, large.d, large.dd, false, false);
    walk(*fs->proc, 2, 7);
    walk(fl, 2, 7);
    const OUprocess& f = *fs->proc;
    EXPECT_NEAR(f.logLik(), fl.logLik(), kTolPath * std::fabs(fl.logLik()));
    expectClose(f.score(), fl.score(), kTolPath);
    expectClose(f.hessian(), fl.hessian(), kTolPath);
    expectSameBlock(stateOf(f).value, stateOf(fl).value, 2, kTolPath);
    for (std::size_t i = 0; i < stateOf(f).d.size(); ++i)
      expectSameBlock(stateOf(f).d[i], stateOf(fl).d[i], 2, kTolPath);
  }
}

}  // namespace
