// Every carrier of the likelihood's derivatives on random models of one to four states: the plain
// values, the forward first derivatives (per-observation scores), the pair derivatives (the
// Hessian pass), the reverse pass (the summed score) and the fixed-size kernels of one and two
// states, against central differences and against each other. The models cover every step method
// (power series, doubling, closed form, drift blocks), instants, interval averages that overlap,
// nest and share their starts (so kept intervals are merged and removed), loadings and random
// levels.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FiniteDifference.h"
#include "TestHost.h"
#include "driver/OUsuper.h"
#include "driver/SeriesWorkspace.h"
#include "transition/stepMethod.h"

namespace {

enum class observed { plain, loaded, levels };
enum class drift { fast, slow, walk };

struct Layout {
  unsigned d;
  observed obs;
  drift kind;
  unsigned extra = 0;  // independent, unobserved components added to the same model
};

std::string nameOf(const Layout& l) {
  std::ostringstream s;
  s << "n=" << l.d << (l.obs == observed::plain ? " plain" : l.obs == observed::loaded ? " loaded"
                                                                                      : " levels")
    << (l.kind == drift::fast ? " fast" : l.kind == drift::slow ? " slow" : " walk");
  if (l.extra > 0) s << " +" << l.extra << " independent";
  return s.str();
}

// Rows of a specification: a free parameter (its value appended to the vector) or a constant.
struct Specs {
  struct Row {
    int param;
    double fixed;
  };
  std::vector<double> values;
  Row free(double v) {
    values.push_back(v);
    return {static_cast<int>(values.size()) - 1, 0.0};
  }
  static Row fixed(double v) { return {-1, v}; }
  arma::mat matrix(const std::vector<Row>& rows) const {
    const arma::uword P = values.size();
    arma::mat S(rows.size(), P + 1, arma::fill::zeros);
    for (arma::uword r = 0; r < rows.size(); ++r) {
      if (rows[r].param >= 0) {
        S(r, rows[r].param) = 1.0;
      } else {
        S(r, P) = rows[r].fixed;
      }
    }
    return S;
  }
};

// The drift of d components (the model's own; the independent ones revert at rate 1). fast:
// rates 0.5 to 1.5; slow: one rate of 2e-4, whose long steps are doubled; walk: component 0 a
// random walk that the others drift towards, the drift's blocks.
arma::mat driftOf(const Layout& l, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const unsigned d = l.d;
  arma::mat A(d, d);
  for (double& a : A) a = 0.2 * u(gen);
  for (unsigned i = 0; i < d; ++i) A(i, i) = 1.0 + 0.5 * u(gen);
  if (l.kind == drift::slow) {
    arma::mat S = arma::eye(d, d);
    for (double& s : S) s += 0.2 * u(gen);
    arma::vec rates(d);
    for (unsigned i = 0; i < d; ++i) rates(i) = i == 0 ? 2e-4 : 0.7 + 0.3 * i;
    A = S * arma::diagmat(rates) * arma::inv(S);
  } else if (l.kind == drift::walk) {
    A.row(0).zeros();
  }
  return A;
}

struct Built {
  OUsuper model;
  arma::mat par;
};

Built build(const Layout& l, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const unsigned d = l.d, n = l.d + l.extra;
  const arma::mat A = driftOf(l, gen);
  Specs sp;
  std::vector<Specs::Row> theta, start, driftRows, lhs, diffusion, loadings, levels;
  for (unsigned i = 0; i < n; ++i)
    theta.push_back(i < d ? sp.free(0.5 * unif(gen) - 0.25) : Specs::fixed(0.0));
  for (unsigned c = 0; c < n; ++c)
    for (unsigned r = 0; r < n; ++r) {
      if (r < d && c < d) {
        // a walk's row is zero by the structure: no parameter
        driftRows.push_back(l.kind == drift::walk && r == 0 ? Specs::fixed(0.0) : sp.free(A(r, c)));
      } else {
        driftRows.push_back(Specs::fixed(r == c ? 1.0 : 0.0));
      }
      lhs.push_back(Specs::fixed(r == c ? 1.0 : 0.0));
    }
  // the independent components take no draws, so that the model's own values stay the same
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = 0; c <= r; ++c)
      diffusion.push_back(r >= d      ? Specs::fixed(r == c ? 1.0 : 0.0)
                          : r == c ? sp.free(0.6 + 0.4 * unif(gen))
                                   : sp.free(0.3 * unif(gen) - 0.15));
  const unsigned nVar = l.obs == observed::loaded ? d + 1 : n;
  if (l.obs == observed::loaded)
    for (unsigned c = 0; c < n; ++c)
      for (unsigned v = 0; v < nVar; ++v)
        loadings.push_back(c < d ? sp.free((v == c ? 1.0 : 0.0) + 0.4 * unif(gen) - 0.2)
                                 : Specs::fixed(0.0));
  if (l.obs == observed::levels)
    for (unsigned r = 0; r < n; ++r)
      for (unsigned c = 0; c <= r; ++c)
        levels.push_back(r >= d      ? Specs::fixed(r == c ? 0.3 : 0.0)
                         : r == c ? sp.free(0.4 + 0.3 * unif(gen))
                                  : sp.free(0.2 * unif(gen) - 0.1));
  // A walk has no stationary start, and a slow rate's stationary variance (thousands) would
  // leave differences few digits: both start at given values.
  const bool hasStart = l.kind != drift::fast;
  for (unsigned i = 0; i < n; ++i) start.push_back(Specs::fixed(i < d ? 0.3 * unif(gen) : 0.0));

  // Two series of instants and averages at irregular times, a quarter of the gaps short enough
  // for the power series; averages long enough to span later points, some sharing a start.
  std::vector<int> series, variable, group;
  std::vector<double> from, to, value, w;
  std::uniform_int_distribution<unsigned> pick(0, (l.obs == observed::loaded ? nVar : d) - 1);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int s = 0; s < 2; ++s) {
    double t = 0.2, lastStart = 0.0;
    for (int k = 0; k < 9; ++k) {
      t += k % 4 == 1 ? 1e-3 : 0.2 + unif(gen);
      double begin = t, end = t;
      if (k % 3 == 2) {
        end = t + 0.4 + 1.2 * unif(gen);
      } else if (k % 9 == 7) {
        begin = lastStart;  // the start of the last average again
        end = t + 0.3;
      }
      if (k % 3 == 2) lastStart = begin;
      series.push_back(s);
      variable.push_back(static_cast<int>(pick(gen)));
      group.push_back(-1);
      from.push_back(begin);
      to.push_back(end);
      value.push_back(normal(gen));
      w.push_back(0.05 + 0.2 * unif(gen));
    }
  }
  const arma::mat none = sp.matrix({});
  const arma::mat thetaSpec = sp.matrix(theta);
  const arma::mat par = arma::mat(arma::vec(sp.values));
  return Built{
      OUsuper(series, 2, 0, variable, group, from, to, arma::mat(series.size(), 0), value, w,
              arma::vec(), hasStart, false, false, hasStart ? sp.matrix(start) : thetaSpec,
              thetaSpec, none, sp.matrix(driftRows), sp.matrix(lhs), sp.matrix(diffusion), none,
              none, none, none, 0.0, 1, {}, loadings.empty() ? arma::mat() : sp.matrix(loadings),
              levels.empty() ? arma::mat() : sp.matrix(levels)),
      par};
}

struct quiet : PointMonitor {
  void atPoint() override {}
};

// The step methods of the lengths of every series, as the reverse pass's tape records them.
std::set<stepMethod> methodsOf(const OUsuper& model, const arma::mat& par) {
  PassSetup setup;
  double logLik = 0.0;
  std::set<stepMethod> out;
  if (!model.setupPass(setup, logLik, par, 0, par.n_rows, false, false)) return out;
  SeriesWorkspace work;
  work.pooled = false;
  quiet monitor;
  for (unsigned s = 0; s < model.nSeries; ++s) {
    SeriesResult result;
    model.estimateSeries(setup, s, result, monitor, work);
    for (const tapeLength& L : work.process->tape().mLengths) out.insert(L.method);
  }
  return out;
}

struct Carriers {
  passResult value, reverse, forward, pair;
};

Carriers carriers(const OUsuper& model, const arma::mat& par) {
  const unsigned P = par.n_rows;
  return Carriers{model.pass(par, passRequest{}), model.pass(par, passRequest{0, P, false, false}),
                  model.pass(par, passRequest{0, P, true, false}),
                  model.pass(par, passRequest{0, P, false, true})};
}

// Central differences with step h: truncation O(h^2) times third derivatives, rounding
// eps |L| / h; relative to the larger of the reference and the floor.
const double kStep = 1e-5, kRelFD = 2e-6, kFloor = 1.0;
// Two analytic routes to the same numbers.
const double kRelSame = 1e-9;

void checkModel(const Layout& l, unsigned seed, std::set<stepMethod>& seen) {
  const std::string name = nameOf(l);
  const Built b = build(l, seed);
  const OUsuper& model = b.model;
  const arma::mat& par = b.par;
  const Carriers c = carriers(model, par);
  for (const passResult* r : {&c.value, &c.reverse, &c.forward, &c.pair}) {
    ASSERT_FALSE(r->failed) << name;
    ASSERT_TRUE(std::isfinite(r->logLik)) << name;
  }
  // the same values from every carrier
  const arma::mat L{c.value.logLik};
  for (const passResult* r : {&c.reverse, &c.forward, &c.pair})
    EXPECT_TRUE(fdcheck::agrees(arma::mat{r->logLik}, L, 1e-12, kFloor)) << name;
  // first derivatives: forward (per observation, summed), the Hessian pass's and the reverse
  // pass's
  ASSERT_EQ(c.forward.score.n_cols, 18u) << name;
  EXPECT_TRUE(fdcheck::agrees(arma::sum(c.forward.score, 1), c.reverse.score, kRelSame, kFloor))
      << name << ": forward against reverse";
  EXPECT_TRUE(fdcheck::agrees(c.pair.score, c.reverse.score, kRelSame, kFloor))
      << name << ": pair pass against reverse";
  const auto logLik = [&](const arma::mat& p) {
    return arma::mat{model.pass(p, passRequest{}).logLik};
  };
  EXPECT_TRUE(fdcheck::checkJacobian(logLik, par, c.reverse.score.t(), kStep, kRelFD, kFloor))
      << name << ": score against differences of the log-likelihood";
  // second derivatives against differences of the reverse score
  const auto score = [&](const arma::mat& p) {
    return model.pass(p, passRequest{0, p.n_rows, false, false}).score;
  };
  EXPECT_TRUE(fdcheck::checkJacobian(score, par, c.pair.hessian, kStep, kRelFD, kFloor))
      << name << ": Hessian against differences of the score";
  EXPECT_TRUE(arma::approx_equal(c.pair.hessian, c.pair.hessian.t(), "reldiff", 1e-10)) << name;

  // Fixed-size kernels (one and two states) against the general algebra: the same model beside
  // independent unobserved components (three states in all) has the same values and
  // derivatives, parameter for parameter.
  if (l.d <= 2) {
    Layout wide = l;
    wide.extra = 3 - l.d;
    const Built w = build(wide, seed);
    ASSERT_EQ(w.par.n_rows, par.n_rows) << name;
    const Carriers cw = carriers(w.model, w.par);
    EXPECT_TRUE(fdcheck::agrees(arma::mat{cw.value.logLik}, L, kRelSame, kFloor)) << name;
    EXPECT_TRUE(fdcheck::agrees(cw.reverse.score, c.reverse.score, kRelSame, kFloor))
        << name << ": reverse, small state against general";
    EXPECT_TRUE(fdcheck::agrees(cw.forward.score, c.forward.score, kRelSame, kFloor))
        << name << ": forward, small state against general";
    EXPECT_TRUE(fdcheck::agrees(cw.pair.hessian, c.pair.hessian, kRelSame, kFloor))
        << name << ": pair, small state against general";
  }
  const std::set<stepMethod> methods = methodsOf(model, par);
  seen.insert(methods.begin(), methods.end());
  EXPECT_TRUE(methods.count(stepMethod::powerSeries)) << name;
  // One state has no fast rate beside the slow one (every step is short for the series) and no
  // block beside its walk.
  const stepMethod expected = l.kind == drift::fast ? stepMethod::closedForm
                              : l.d == 1            ? stepMethod::powerSeries
                              : l.kind == drift::slow ? stepMethod::doubling
                                                      : stepMethod::blocks;
  EXPECT_TRUE(methods.count(expected)) << name << ": the step method the drift calls for";
}

}  // namespace

TEST(derivativeCarriers, AgreeWithDifferencesAndWithEachOtherOnEveryOperation) {
  testhost::ConsoleSettings settings(-1, 0);
  std::set<stepMethod> seen;
  unsigned seed = 31;
  for (unsigned d = 1; d <= 4; ++d)
    for (observed obs : {observed::plain, observed::loaded, observed::levels})
      for (drift kind : {drift::fast, drift::slow, drift::walk}) {
        ++seed;
        // the blocks' pair derivatives at four states cost a second per model: one suffices
        if (d == 4 && kind == drift::walk && obs != observed::plain) continue;
        checkModel(Layout{d, obs, kind}, seed, seen);
      }
  EXPECT_EQ(seen.size(), 4u) << "every step method taken";
}
