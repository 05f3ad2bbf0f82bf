#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OUfamily.h"
#include "transition/stepDoubling.h"
#include "transition/stepMethod.h"
#include "matexp/MatrixExp.h"

namespace {

using oufamily::allClose;
using oufamily::closeTo;
using oufamily::parts;

const double kTolClosed = 1e-12;  // against closed forms, relative to the largest element
const double kH = 1e-4;           // central differences in the path parameter
const double kTolFd = 1e-7;

arma::mat scalar(double x) { return arma::mat(1, 1).fill(x); }

// The closed forms through the inverses of A and of K = kron(A, I) + kron(I, A):
// G = Ainv (I - E) / dt, Qdt = unvec(Kinv (I - kron(E, E)) vec(Sigma)), Vavg = Y + Y' with
// Y = unvec(Kinv Hv) / dt, Cz = unvec(Kinv Cv).
stepMoments closedForms(const arma::mat& A, const arma::mat& S, double dt) {
  const arma::uword n = A.n_rows;
  const arma::mat I = arma::eye(n, n);
  const arma::mat E = MatrixExp(A)(-dt);
  const arma::mat Ainv = arma::inv(A);
  const arma::mat Kinv = arma::inv(arma::kron(A, I) + arma::kron(I, A));
  const arma::mat F = arma::eye(n * n, n * n) - arma::kron(E, E);
  const auto unvec = [n](const arma::vec& v) { return arma::mat(arma::reshape(v, n, n)); };
  stepMoments m;
  m.G = Ainv * (I - E) / dt;
  m.Qdt = unvec(Kinv * F * arma::vectorise(S));
  const arma::vec Hv = arma::vectorise(Ainv * (I - m.G) * S - m.G * S * Ainv.t() +
                                       m.Qdt * Ainv.t() / dt);
  const arma::mat Y = unvec(Kinv * Hv) / dt;
  m.Vavg = Y + Y.t();
  m.Cz = unvec(Kinv * arma::vectorise(S * m.G.t() - m.G * S * E.t()));
  return m;
}

struct ClosedCase {
  const char* what;
  arma::mat A, Sigma;
  double dt;
};

TEST(stepDoubling, EqualsTheClosedFormsOnInvertibleDrifts) {
  const std::vector<ClosedCase> cases = {
      {"n 1", scalar(2.0), scalar(0.7), 5.0},
      // shorter steps cost the closed forms (not the doubling) their last digits
      {"n 2, short", arma::mat{{0.9, 0.35}, {-0.25, 0.6}}, arma::mat{{0.64, 0.24}, {0.24, 0.45}},
       0.2},
      {"n 2, complex eigenvalues", arma::mat{{0.5, 1.5}, {-1.2, 0.4}},
       arma::mat{{0.64, 0.24}, {0.24, 0.45}}, 3.0},
      {"n 2, long", arma::mat{{0.9, 0.35}, {-0.25, 0.6}}, arma::mat{{0.64, 0.24}, {0.24, 0.45}},
       40.0},
      {"n 3", arma::mat{{1.2, 0.3, 0.0}, {-0.4, 0.8, 0.2}, {0.1, 0.0, 0.5}},
       arma::mat{{0.5, 0.1, 0.0}, {0.1, 0.4, -0.1}, {0.0, -0.1, 0.3}}, 1.3},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(allClose(stepDoubling(c.A, c.Sigma, c.dt), closedForms(c.A, c.Sigma, c.dt),
                         kTolClosed));
  }
}

// A random walk beside an OU component (independent noises): per block, the random walk has
// G = 1, Qdt = q dt, Cz = q dt / 2, Vavg = q dt / 3; the OU block has the scalar closed forms.
// The integrated random walk dx1 = x2 dt + dW1, dx2 = dW2 (A = [[0, -1], [0, 0]]):
//   G = [[1, dt/2], [0, 1]],  Qdt = q2 [[dt^3/3, dt^2/2], [dt^2/2, dt]] + q1 dt e1 e1',
//   Cz = q2 [[dt^3/8, dt^2/6], [dt^2/3, dt/2]] + q1 dt/2 e1 e1',
//   Vavg = q2 [[dt^3/20, dt^2/8], [dt^2/8, dt/3]] + q1 dt/3 e1 e1'.
TEST(stepDoubling, RandomWalksHaveTheirClosedForms) {
  for (double dt : {0.3, 2.0, 75.0}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    const double q = 0.8, a = 1.5, s = 0.6;
    const stepMoments mixed = stepDoubling(arma::mat{{0.0, 0.0}, {0.0, a}},
                                           arma::mat{{q, 0.0}, {0.0, s}}, dt);
    const stepMoments ou = closedForms(scalar(a), scalar(s), dt);
    const auto block = [](double rw, const arma::mat& o) {
      return arma::mat{{rw, 0.0}, {0.0, o(0, 0)}};
    };
    EXPECT_TRUE(allClose(mixed, stepMoments{block(1.0, ou.G), block(q * dt, ou.Qdt),
                                            block(q * dt / 3, ou.Vavg), block(q * dt / 2, ou.Cz)},
                         kTolClosed));

    const double q1 = 0.3, q2 = 0.5;
    const arma::mat e11{{1.0, 0.0}, {0.0, 0.0}};
    const double d2 = dt * dt, d3 = d2 * dt;
    const stepMoments trend{
        arma::mat{{1.0, dt / 2}, {0.0, 1.0}},
        q2 * arma::mat{{d3 / 3, d2 / 2}, {d2 / 2, dt}} + q1 * dt * e11,
        q2 * arma::mat{{d3 / 20, d2 / 8}, {d2 / 8, dt / 3}} + q1 * dt / 3 * e11,
        q2 * arma::mat{{d3 / 8, d2 / 6}, {d2 / 3, dt / 2}} + q1 * dt / 2 * e11};
    EXPECT_TRUE(allClose(stepDoubling(arma::mat{{0.0, -1.0}, {0.0, 0.0}},
                                      arma::mat{{q1, 0.0}, {0.0, q2}}, dt),
                         trend, kTolClosed));
  }
}

// The drift A(x, y) = A + x dAi + y dAj + x y ddA and Sigma likewise: first and mixed second
// derivatives against differences of the values and of the first derivatives.
struct Path {
  arma::mat A, S, dAi, dSi, dAj, dSj, ddA, ddS;
  double dt;
  arma::mat At(double x, double y) const { return A + x * dAi + y * dAj + x * y * ddA; }
  arma::mat St(double x, double y) const { return S + x * dSi + y * dSj + x * y * ddS; }
  std::vector<arma::mat> value(double x) const { return parts(stepDoubling(At(x, 0), St(x, 0), dt)); }
  std::vector<arma::mat> dx(double y) const {
    return parts(stepDoublingD(At(0, y), St(0, y), dt, dAi + y * ddA, dSi + y * ddS));
  }
};

TEST(stepDoubling, DerivativesMatchDifferencesOnSingularDrifts) {
  const arma::mat z2(2, 2, arma::fill::zeros), z3(3, 3, arma::fill::zeros);
  const std::vector<std::pair<const char*, Path>> cases = {
      {"trend", Path{arma::mat{{0.0, -1.0}, {0.0, 0.0}}, arma::mat{{0.3, 0.1}, {0.1, 0.5}},
                     arma::mat{{0.2, 0.0}, {0.1, 0.3}}, arma::mat{{0.2, 0.1}, {0.1, 0.0}},
                     arma::mat{{0.0, 0.5}, {-0.2, 0.0}}, arma::mat{{0.0, 0.3}, {0.3, 0.4}},
                     arma::mat{{0.4, -0.1}, {0.0, 0.2}}, arma::mat{{0.1, 0.0}, {0.0, 0.05}}, 4.0}},
      {"drift only", Path{arma::mat{{0.0, -1.0}, {0.0, 0.0}}, arma::mat{{0.3, 0.1}, {0.1, 0.5}},
                          arma::mat{{0.2, 0.0}, {0.1, 0.3}}, z2, arma::mat{{0.0, 0.5}, {-0.2, 0.0}},
                          z2, z2, z2, 1.5}},
      {"random walk beside OU, n 3",
       Path{arma::mat{{0.0, 0.0, 0.0}, {0.0, 1.1, 0.3}, {0.0, -0.2, 0.7}},
            arma::mat{{0.5, 0.1, 0.0}, {0.1, 0.4, -0.1}, {0.0, -0.1, 0.3}},
            arma::mat{{0.1, 0.0, 0.2}, {0.0, 0.3, 0.0}, {0.1, 0.0, -0.2}}, z3,
            arma::mat{{0.0, 0.2, 0.0}, {0.1, 0.0, 0.4}, {0.0, 0.3, 0.1}},
            arma::mat{{0.2, 0.0, 0.1}, {0.0, 0.1, 0.0}, {0.1, 0.0, 0.3}},
            arma::mat{{0.3, 0.0, 0.0}, {0.0, -0.1, 0.2}, {0.0, 0.0, 0.1}}, z3, 6.0}},
  };
  for (const auto& named : cases) {
    SCOPED_TRACE(named.first);
    const Path& p = named.second;
    const std::vector<arma::mat> d = p.dx(0);
    const std::vector<arma::mat> dd = parts(stepDoublingDD(p.A, p.S, p.dt, p.dAi, p.dSi, p.dAj,
                                                           p.dSj, p.ddA, p.ddS));
    const std::vector<arma::mat> up = p.value(kH), down = p.value(-kH);
    const std::vector<arma::mat> dUp = p.dx(kH), dDown = p.dx(-kH);
    for (int q = 0; q < 4; ++q) {
      SCOPED_TRACE(oufamily::kStepMomentNames[q]);
      EXPECT_TRUE(closeTo(d[q], (up[q] - down[q]) / (2 * kH), kTolFd, 1e-3));
      EXPECT_TRUE(closeTo(dd[q], (dUp[q] - dDown[q]) / (2 * kH), kTolFd, 1e-3));
    }
  }
}

// The reverse pass is the transpose of the forward derivative: for any direction (dA, dSigma)
// and adjoints `bar`, <bar, dMoments> = <Abar, dA> + <short-step adjoints, dShortStep>.
TEST(stepDoubling, BackwardIsTheTransposeOfTheForwardDerivative) {
  const arma::mat A{{0.0, -1.0}, {0.0, 0.4}}, S{{0.3, 0.1}, {0.1, 0.5}};
  const arma::mat dA{{0.2, -0.3}, {0.1, 0.5}}, dS{{0.2, 0.1}, {0.1, -0.4}};
  const stepMoments bar{arma::mat{{1.0, 2.0}, {-1.0, 0.5}}, arma::mat{{0.3, 0.0}, {0.7, 1.0}},
                        arma::mat{{-0.2, 0.4}, {0.1, 0.9}}, arma::mat{{0.6, -0.5}, {0.2, 0.3}}};
  const auto contract = [](const stepMoments& a, const stepMoments& b) {
    return arma::accu(a.G % b.G) + arma::accu(a.Qdt % b.Qdt) + arma::accu(a.Vavg % b.Vavg) +
           arma::accu(a.Cz % b.Cz);
  };
  for (double dt : {0.001, 3.0, 50.0}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    const doublingLevels lv = stepDoublingLevels(A, S, dt);
    arma::mat Abar(2, 2, arma::fill::zeros);
    const stepMoments shortBar = stepDoublingBackward(lv, A, dt, bar, Abar);
    const double forward = contract(bar, stepDoublingD(A, S, dt, dA, dS));
    const double backward = arma::accu(Abar % dA) +
                            contract(shortBar, stepSeriesD(A, S, lv.h, lv.terms, dA, dS));
    EXPECT_NEAR(backward, forward, 1e-11 * std::abs(forward));
  }
}

TEST(stepMethod, ChoosesByStepAndCondition) {
  struct Case {
    double normA, slowRate, dt;
    stepMethod method;
  };
  const std::vector<Case> cases = {
      {1.0, 0.5, 1.0, stepMethod::closedForm},
      {1.0, 0.5, 0.01, stepMethod::powerSeries},  // |A| dt below the series threshold
      {0.0, 0.0, 1e6, stepMethod::powerSeries},   // a zero drift: the series is exact
      {1.0, 0.0, 1.0, stepMethod::doubling},      // no inverses
      {1.0, 1e-6, 10.0, stepMethod::doubling},    // a slow direction the closed forms would lose
  };
  for (const Case& c : cases) EXPECT_EQ(chooseStep(c.normA, c.slowRate, c.dt).method, c.method);

  arma::mat Ainv, Kinv;
  const arma::mat trend{{0.0, -1.0}, {0.0, 0.0}};
  const arma::mat I = arma::eye(2, 2);
  const arma::mat K = arma::kron(trend, I) + arma::kron(I, trend);
  EXPECT_EQ(driftInverses(trend, K, false, Ainv, Kinv), 0.0);
  EXPECT_TRUE(closeTo(Kinv, arma::zeros(4, 4), 0.0, 1.0));
  EXPECT_THROW(driftInverses(trend, K, true, Ainv, Kinv), std::runtime_error);
  const arma::mat A{{2.0, 0.0}, {0.0, 0.5}};
  const arma::mat KA = arma::kron(A, I) + arma::kron(I, A);
  EXPECT_DOUBLE_EQ(driftInverses(A, KA, false, Ainv, Kinv), 0.5);  // |Ainv| = 2, |Kinv| = 1
}

}  // namespace

// A pair whose drift moves along one record only takes a first-order series or doubling of the
// moments driven by the other record's dSigma; it equals the full second-order one. Records that
// move the drift alone or with the diffusion, either order, with and without ddSigma, on a short
// step (series) and on a drift without usable inverses (doubling).
TEST(stepMethod, PairsMovingTheDriftOnceEqualTheSecondOrderJets) {
  const arma::mat A{{0.9, 0.3, 0.0}, {-0.2, 0.6, 0.1}, {0.0, 0.4, 1.1}};
  const arma::mat Sigma{{0.8, 0.1, 0.0}, {0.1, 0.5, 0.05}, {0.0, 0.05, 0.3}};
  const arma::mat Z(3, 3, arma::fill::zeros);
  arma::mat dA(3, 3, arma::fill::zeros), dS(3, 3, arma::fill::zeros), ddS = Z;
  dA(1, 0) = 1.0;
  dS(2, 2) = 1.0;
  ddS(0, 1) = ddS(1, 0) = 0.5;
  struct Case {
    const char* what;
    arma::mat dAi, dSi, dAj, dSj, ddSigma;
  } cases[] = {
      {"drift, diffusion", dA, Z, Z, dS, Z},
      {"diffusion, drift", Z, dS, dA, Z, Z},
      {"drift and diffusion, diffusion", dA, 0.5 * dS, Z, dS, Z},
      {"drift, diffusion, with ddSigma", dA, Z, Z, dS, ddS},
      {"drift, nothing", dA, Z, Z, Z, Z},
  };
  for (const double dt : {0.004, 3.0}) {
    const stepChoice choice = dt < 1.0 ? chooseStep(arma::norm(A, "inf"), 0.5, dt)
                                       : stepChoice{stepMethod::doubling, 0};
    for (const Case& c : cases) {
      const stepMoments got =
          stepMomentsDDBy(choice, A, Sigma, dt, c.dAi, c.dSi, c.dAj, c.dSj, Z, c.ddSigma);
      const stepMoments want =
          choice.method == stepMethod::doubling
              ? stepDoublingDD(A, Sigma, dt, c.dAi, c.dSi, c.dAj, c.dSj, Z, c.ddSigma)
              : stepSeriesDD(A, Sigma, dt, choice.seriesTerms, c.dAi, c.dSi, c.dAj, c.dSj, Z,
                             c.ddSigma);
      EXPECT_TRUE(allClose(got, want, 1e-12)) << c.what << ", dt " << dt;
    }
  }
}
