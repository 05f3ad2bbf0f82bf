#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestHost.h"
#include "common/Host.h"
#include "simulation/OUsimulation.h"

namespace {

// Relative tolerance with an absolute floor; Monte Carlo checks allow kSE standard errors.
const double kRel = 1e-9, kAbs = 1e-12, kSE = 4.0;

void expectNear(double actual, double expected, const std::string& what) {
  EXPECT_NEAR(actual, expected, kRel * std::fabs(expected) + kAbs) << what;
}

// A member with fixed elements: one coefficient column (npar = 1, coefficient 0), then the values.
arma::mat fixedSpec(const arma::vec& values) {
  arma::mat spec(values.n_elem, 2, arma::fill::zeros);
  if (values.n_elem > 0) spec.col(1) = values;
  return spec;
}

// The lower triangle of L, row by row, as the diffusion specification lists it.
arma::vec lowerRows(const arma::mat& L) {
  std::vector<double> out;
  for (arma::uword r = 0; r < L.n_rows; ++r)
    for (arma::uword c = 0; c <= r; ++c) out.push_back(L(r, c));
  return arma::vec(out);
}

struct Model {
  arma::vec start;  // empty: stationary start
  arma::vec theta;
  arma::mat drift;
  arma::mat factor;       // Sigma = factor factor'
  arma::vec groupOffset;  // nGroups rows, or nGroups * nSeries (per series, column-major)
  unsigned nGroups = 0;
  arma::vec add, mult, pow, beta, varCenter;
  bool indexByGroup = false;
};

// The simulation holds its grid by reference, so the grid lives beside it (and outlives it).
struct Simulated {
  std::unique_ptr<const std::vector<double>> grid;
  std::unique_ptr<OUsimulation> sim;
  OUsimulation* operator->() const { return sim.get(); }
};

// The parameter space of a model with every term fixed (no free parameters), with the fixed
// effects of inputs when given.
OUparamspace spaceOf(const Model& m, unsigned nSeries, const arma::mat& inputEffects = arma::mat(),
                     const arma::uvec& impulse = arma::uvec()) {
  const arma::uword d = m.drift.n_rows;
  const bool hasStart = m.start.n_elem > 0;
  const arma::mat thetaSpec = fixedSpec(m.theta);
  return OUparamspace(nSeries, m.nGroups, hasStart, m.beta.n_elem > 0, m.indexByGroup, m.varCenter,
                      hasStart ? fixedSpec(m.start) : thetaSpec, thetaSpec,
                      fixedSpec(m.groupOffset), fixedSpec(arma::vectorise(m.drift)),
                      fixedSpec(arma::vectorise(arma::mat(arma::eye(d, d)))),
                      fixedSpec(lowerRows(m.factor)), fixedSpec(m.add), fixedSpec(m.mult),
                      fixedSpec(m.pow), fixedSpec(m.beta), arma::mat(), arma::mat(),
                      inputEffects.is_empty() ? arma::mat()
                                              : fixedSpec(arma::vectorise(inputEffects)),
                      impulse);
}

Simulated simulate(const Model& m, const std::vector<double>& grid, unsigned nSeries) {
  Simulated out;
  out.grid.reset(new std::vector<double>(grid));
  out.sim.reset(new OUsimulation(arma::mat(1, 1, arma::fill::zeros), *out.grid,
                                 spaceOf(m, nSeries)));
  return out;
}

// Every series on a grid of its own.
std::unique_ptr<OUsimulation> simulateEach(const Model& m,
                                           const std::vector<std::vector<double>>& grids) {
  return std::unique_ptr<OUsimulation>(new OUsimulation(
      arma::mat(1, 1, arma::fill::zeros), grids,
      spaceOf(m, static_cast<unsigned>(grids.size()))));
}

// Diffusion so small that every covariance stays below the draw threshold: the path is the mean
// path x(t) = theta + exp(-A t) (start - theta), whatever the generator gives.
Model quietModel() {
  Model m;
  m.start = {1.0, -2.0};
  m.theta = {0.5, 1.0};
  m.drift = {{1.0, 0.3}, {-0.2, 2.0}};
  m.factor = 1e-7 * arma::eye(2, 2);
  m.nGroups = 2;
  m.groupOffset = {0.1, -0.3, 0.7, 2.0};  // 2 groups x 2 series
  m.beta = {0.5, -1.5};
  m.add = {0.0, 0.0};
  m.mult = {0.0, 0.0};
  m.pow = {1.0, 1.0};
  m.varCenter = {1.0, 1.0};
  return m;
}

arma::vec meanPath(const Model& m, double t) {
  return m.theta + arma::expmat(-m.drift * t) * (m.start - m.theta);
}

// Average of the mean path over [a, b]: theta + A^-1 (e^(-A a) - e^(-A b)) (start - theta) / (b - a).
arma::vec meanAverage(const Model& m, double a, double b) {
  const arma::mat E = arma::expmat(-m.drift * a) - arma::expmat(-m.drift * b);
  return m.theta + arma::solve(m.drift, E * (m.start - m.theta)) / (b - a);
}

// Stationary one-dimensional model with A = 1, Sigma = 2 (stationary variance 1).
Model unitModel(double theta) {
  Model m;
  m.theta = {theta};
  m.drift = arma::mat(1, 1, arma::fill::ones);
  m.factor = arma::mat(1, 1, arma::fill::value(std::sqrt(2.0)));
  return m;
}

Model planarModel() {
  Model m;
  m.theta = {0.5, -1.0};
  m.drift = {{1.0, 0.4}, {-0.3, 0.8}};
  m.factor = {{1.0, 0.0}, {0.5, 0.7}};
  return m;
}

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST(OUsimulation, ArrayShapes) {
  struct Case {
    unsigned nSeries;
    std::vector<double> grid;
  } cases[] = {
      {0, {0.0, 1.0, 2.0}}, {0, {}}, {1, {5.0}}, {3, {0.0, 0.5, 2.0}}, {2, {1.0, 1.0}},
  };
  for (const Case& c : cases) {
    testhost::seed(1);
    auto sim = simulate(planarModel(), c.grid, c.nSeries);
    const arma::uword nT = c.grid.size();
    EXPECT_EQ(sim->instCube().n_rows, 2u);
    EXPECT_EQ(sim->instCube().n_cols, nT);
    EXPECT_EQ(sim->instCube().n_slices, c.nSeries);
    EXPECT_EQ(sim->nonInstCube().n_rows, 2u);
    EXPECT_EQ(sim->nonInstCube().n_cols, nT == 0 ? 0 : nT - 1);
    EXPECT_EQ(sim->nonInstCube().n_slices, c.nSeries);
    EXPECT_TRUE(sim->instCube().is_finite());
  }
}

// d draws per grid time and d per interval longer than 1e-10, series after series.
TEST(OUsimulation, DrawsFollowTheGrid) {
  struct Case {
    unsigned nSeries;
    std::vector<double> grid;
    int draws;
  } cases[] = {
      {0, {0.0, 1.0}, 0},
      {1, {3.0}, 2},
      {1, {0.0, 1.0, 2.5}, 2 * 3 + 2 * 2},
      {1, {0.0, 1.0, 1.0, 2.0}, 2 * 4 + 2 * 2},       // repeated time: no interval draw
      {1, {0.0, 1e-11, 1.0}, 2 * 3 + 2 * 1},          // step below 1e-10: no interval draw
      {3, {0.0, 0.5}, 3 * (2 * 2 + 2)},
  };
  for (const Case& c : cases) {
    testhost::seed(5);
    simulate(planarModel(), c.grid, c.nSeries);
    const double next = velmora::host::normRand();
    testhost::seed(5);
    for (int i = 0; i < c.draws; ++i) velmora::host::normRand();
    EXPECT_EQ(next, velmora::host::normRand()) << c.draws << " draws expected";
  }
}

TEST(OUsimulation, SameSeedSamePaths) {
  const std::vector<double> grid = {0.0, 0.3, 1.0, 2.2};
  testhost::seed(3);
  auto a = simulate(planarModel(), grid, 2);
  testhost::seed(3);
  auto b = simulate(planarModel(), grid, 2);
  testhost::seed(4);
  auto c = simulate(planarModel(), grid, 2);
  EXPECT_TRUE(arma::approx_equal(a->instCube(), b->instCube(), "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(a->nonInstCube(), b->nonInstCube(), "absdiff", 0.0));
  EXPECT_FALSE(arma::approx_equal(a->instCube(), c->instCube(), "absdiff", 1e-6));
  // Series are independent paths, not copies.
  EXPECT_FALSE(arma::approx_equal(a->instCube().slice(0), a->instCube().slice(1), "absdiff",
                                  1e-6));
}

// States and interval averages are placed on the grid and shifted by theta, including repeated
// times and steps below 1e-10, whose interval average is the state at the later time.
TEST(OUsimulation, MeanPathWithoutNoise) {
  const Model m = quietModel();
  const std::vector<double> grid = {0.0, 0.4, 0.4, 0.4 + 1e-12, 1.5, 3.0};
  testhost::seed(2);
  auto sim = simulate(m, grid, 2);
  for (arma::uword s = 0; s < 2; ++s) {
    for (arma::uword j = 0; j < grid.size(); ++j) {
      const arma::vec x = meanPath(m, grid[j]);
      for (arma::uword v = 0; v < 2; ++v)
        expectNear(sim->instCube()(v, j, s), x(v), "state at t_" + std::to_string(j));
      if (j == 0) continue;
      const double dt = grid[j] - grid[j - 1];
      const arma::vec avg = dt > 1e-10 ? meanAverage(m, grid[j - 1], grid[j]) : x;
      for (arma::uword v = 0; v < 2; ++v)
        expectNear(sim->nonInstCube()(v, j - 1, s), avg(v), "average ending at t_" +
                                                                  std::to_string(j));
    }
  }
}

// Without noise the requests are exact: path or time-weighted average, plus group offset (column
// of the series) and covariate effect. An average over [a, b] takes every grid interval ending in
// (a, b], so a start between grid times reaches back to the grid time before it.
TEST(OUsimulation, RequestedObservationsWithoutNoise) {
  const Model m = quietModel();
  const std::vector<double> grid = {0.0, 0.4, 0.4, 0.4 + 1e-12, 1.5, 3.0};
  const arma::mat offset = arma::reshape(m.groupOffset, 2, 2);
  struct Case {
    int s, v, g;
    double a, b, x1, x2;
    arma::vec expected;  // path value before offset and covariates
  } cases[] = {
      {0, 0, -1, 0.0, 0.0, 0.0, 0.0, meanPath(m, 0.0)},
      {1, 1, 0, 1.5, 1.5, 1.0, 0.0, meanPath(m, 1.5)},
      {0, 1, 1, 0.4, 0.4, 0.0, 2.0, meanPath(m, 0.4)},            // a repeated grid time
      {0, 0, 1, 0.4, 3.0, -1.0, 1.0, meanAverage(m, 0.4, 3.0)},
      {1, 0, -1, 0.2, 1.5, 0.5, 0.5, meanAverage(m, 0.0, 1.5)},   // reaches back to 0
      {1, 1, 0, 0.0, 0.4, 0.0, 0.0, meanAverage(m, 0.0, 0.4)},    // zero-length interval adds 0
      {0, 1, -1, 1.0, 2.9, 0.0, 0.0, meanAverage(m, 0.4, 1.5)},   // 3.0 is past the end
  };
  std::vector<int> series, variable, group;
  std::vector<double> a, b, w;
  arma::mat exo(sizeof(cases) / sizeof(cases[0]), 2);
  for (const Case& c : cases) {
    exo.row(series.size()) = arma::rowvec{c.x1, c.x2};
    series.push_back(c.s);
    variable.push_back(c.v);
    group.push_back(c.g);
    a.push_back(c.a);
    b.push_back(c.b);
    w.push_back(c.g < 0 ? 0.0 : 5.0);  // grouped: the extra variance formula gives 0
  }
  testhost::seed(2);
  auto sim = simulate(m, grid, 2);
  const std::vector<double> obs = sim->getSampleData(series, variable, group, a, b, exo, w);
  ASSERT_EQ(obs.size(), a.size());
  for (std::size_t k = 0; k < obs.size(); ++k) {
    const Case& c = cases[k];
    double expected = c.expected(c.v) + 0.5 * c.x1 - 1.5 * c.x2;
    if (c.g >= 0) expected += offset(c.g, c.s);
    expectNear(obs[k], expected, "request " + std::to_string(k));
  }
}

TEST(OUsimulation, SharedGroupOffsetColumn) {
  Model m = quietModel();
  m.groupOffset = {0.25, -4.0};  // one column for every series
  m.beta.reset();
  testhost::seed(2);
  auto sim = simulate(m, {0.0, 1.0}, 3);
  const std::vector<double> obs =
      sim->getSampleData({2, 1}, {0, 1}, {1, 0}, {1.0, 0.0}, {1.0, 1.0}, arma::mat(), {0, 0});
  expectNear(obs[0], meanPath(m, 1.0)(0) - 4.0, "series 2, group 1");
  expectNear(obs[1], meanAverage(m, 0.0, 1.0)(1) + 0.25, "series 1, group 0");
}

// The noise is one draw z after the path draws: obs = value + sqrt(var) z, where var is the
// variance input without a group, else add + mult c (w/c)^pow (the power term only for w > 0),
// as in the likelihood.
TEST(OUsimulation, ObservationNoise) {
  struct Case {
    int g;
    double w;
    bool indexByGroup;
    double var;  // 0: no noise and no draw
  } cases[] = {
      {-1, 0.7, false, 0.7},
      {-1, 0.0, false, 0.0},
      {-1, -2.0, false, 0.0},
      {0, 2.0, false, 0.1 + 0.5 * 4.0 * std::pow(2.0 / 4.0, 1.5)},  // tables indexed by variable 1
      {1, 2.0, false, 0.1 + 0.5 * 4.0 * std::pow(2.0 / 4.0, 1.5)},
      {1, 2.0, true, 0.3 + 2.0 * 0.5 * std::pow(2.0 / 0.5, 2.0)},   // indexed by group 1
      {0, 2.0, true, 0.0},                                          // add = mult = 0: no noise
      {1, 0.0, true, 0.3},                                          // no input: add alone
      {1, -1.0, false, 0.1},
  };
  for (const Case& c : cases) {
    Model m = quietModel();
    m.beta.reset();
    m.indexByGroup = c.indexByGroup;
    m.add = {0.0, c.indexByGroup ? 0.3 : 0.1};
    m.mult = {0.0, c.indexByGroup ? 2.0 : 0.5};
    m.pow = {1.0, c.indexByGroup ? 2.0 : 1.5};
    m.varCenter = {1.0, c.indexByGroup ? 0.5 : 4.0};
    const std::vector<double> grid = {0.0, 1.0};
    testhost::seed(9);
    auto sim = simulate(m, grid, 2);
    const std::vector<double> obs =
        sim->getSampleData({1}, {1}, {c.g}, {1.0}, {1.0}, arma::mat(), {c.w});
    const double after = velmora::host::normRand();
    testhost::seed(9);
    simulate(m, grid, 2);
    const double z1 = velmora::host::normRand(), z2 = velmora::host::normRand();
    double value = meanPath(m, 1.0)(1);
    if (c.g >= 0) value += arma::mat(arma::reshape(m.groupOffset, 2, 2))(c.g, 1);
    const std::string what = "group " + std::to_string(c.g) + ", input " + std::to_string(c.w);
    if (c.var > 0) {
      expectNear(obs[0], value + std::sqrt(c.var) * z1, what);
      EXPECT_EQ(after, z2) << what;
    } else {
      expectNear(obs[0], value, what);  // the mean to rounding, no noise
      EXPECT_EQ(after, z1) << what;
    }
  }
}

TEST(OUsimulation, RequestsOffTheGridAreErrors) {
  struct Case {
    double a, b;
    std::string message;
  } cases[] = {
      {2.5, 2.5, "ousim: requested observation 3 is instantaneous at time 2.5, which is not a grid time"},
      {-1.0, -1.0, "ousim: requested observation 3 is instantaneous at time -1, which is not a grid time"},
      {2.2, 2.8, "ousim: requested observation 3 averages over [2.2, 2.8], which covers no grid interval"},
      {-2.0, -0.5, "ousim: requested observation 3 averages over [-2, -0.5], which covers no grid interval"},
      {3.0, 7.0, "ousim: requested observation 3 averages over [3, 7], which covers no grid interval"},
      {2.0, 1.0, "ousim: requested observation 3 starts at 2, after its end time 1"},
  };
  Model m = quietModel();
  m.beta.reset();
  testhost::seed(2);
  auto sim = simulate(m, {0.0, 1.0, 2.0, 3.0}, 2);
  for (const Case& c : cases) {
    std::string message;
    try {
      sim->getSampleData({0, 1, 0}, {0, 0, 1}, {-1, -1, -1}, {0.0, 1.0, c.a}, {0.0, 2.0, c.b},
                         arma::mat(), {0, 0, 0});
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
}

// Bad indices raise the matrix library's bounds errors (logic errors, never caught as numerical
// failures); a short per-observation vector raises the vector-index text.
TEST(OUsimulation, BadIndicesAreBoundsErrors) {
  const Model m = quietModel();
  testhost::seed(2);
  auto sim = simulate(m, {0.0, 1.0}, 2);
  const arma::mat exo1(1, 2, arma::fill::ones);
  struct Case {
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { sim->getSampleData({2}, {0}, {-1}, {0.0}, {0.0}, exo1, {0}); }, "Cube::operator()"},
      {[&] { sim->getSampleData({-1}, {0}, {-1}, {0.0}, {0.0}, exo1, {0}); }, "Cube::operator()"},
      {[&] { sim->getSampleData({0}, {2}, {-1}, {0.0}, {0.0}, exo1, {0}); }, "Cube::operator()"},
      {[&] { sim->getSampleData({0}, {2}, {-1}, {5.0}, {5.0}, exo1, {0}); }, "Cube::operator()"},
      {[&] { sim->getSampleData({0}, {0}, {2}, {0.0}, {0.0}, exo1, {0}); }, "Mat::operator()"},
      {[&] { sim->getSampleData({0, 0}, {0, 0}, {-1, -1}, {0.0, 1.0}, {0.0, 1.0}, exo1, {0, 0}); },
       "Mat::row()"},
      {[&] { sim->getSampleData({0}, {0}, {-1}, {0.0}, {0.0}, arma::mat(1, 3), {0}); },
       "as_scalar()"},
      {[&] { sim->getSampleData({0, 0}, {0}, {-1, -1}, {0.0, 1.0}, {0.0, 1.0}, exo1, {0, 0}); },
       "Index out of bounds: [index=1; extent=1]."},
      {[&] { sim->getSampleData({0, 0}, {0, 0}, {-1, -1}, {0.0, 1.0}, {0.0, 1.0}, arma::mat(2, 2, arma::fill::zeros), {0}); },
       "Index out of bounds: [index=1; extent=1]."},
  };
  for (const Case& c : cases) {
    const std::string message = messageOf(c.call);
    EXPECT_EQ(message.compare(0, c.prefix.size(), c.prefix), 0) << message;
    EXPECT_THROW(c.call(), std::logic_error) << c.prefix;
  }
  // The variance tables are read with the observation's index too.
  Model byGroup = quietModel();
  byGroup.beta.reset();
  byGroup.indexByGroup = true;
  byGroup.nGroups = 3;
  byGroup.groupOffset = {0.0, 0.0, 0.0};
  testhost::seed(2);
  auto sim2 = simulate(byGroup, {0.0, 1.0}, 1);
  const std::string message =
      messageOf([&] { sim2->getSampleData({0}, {0}, {2}, {0.0}, {0.0}, arma::mat(), {1.0}); });
  EXPECT_EQ(message.rfind("Mat::operator()", 0), 0u) << message;
}

TEST(OUsimulation, UnusableGridsAndRecords) {
  EXPECT_THROW(simulate(planarModel(), {}, 1), std::invalid_argument);
  EXPECT_EQ(messageOf([] { simulate(planarModel(), {0.0, 2.0, 1.0}, 1); }),
            "ousim: grid times must be ascending, but time 3 (1) follows 2");
  EXPECT_EQ(messageOf([] { simulateEach(planarModel(), {{0.0, 1.0}, {2.0, 1.0}}); }),
            "ousim: grid times of series 2 must be ascending, but time 2 (1) follows 2");
  EXPECT_EQ(messageOf([] { simulateEach(planarModel(), {{0.0, 1.0}, {}}); }),
            "ousim: the time grid of series 2 is empty");
  // A singular drift is a numerical failure, which the entry point turns into an empty result.
  Model singular = unitModel(0.0);
  singular.drift = arma::mat(1, 1, arma::fill::zeros);
  EXPECT_THROW(simulate(singular, {0.0, 1.0}, 1), std::runtime_error);
}

// A = 1, Sigma = 2, stationary: Var x = 1, Cov(x_0, x_1) = 1/e, the average over [0, 1] has
// variance 2/e and covariance 1 - 1/e with both end states.
TEST(OUsimulation, MonteCarloUnitInterval) {
  const unsigned n = 4000;
  const double theta = 0.3, e = std::exp(1.0);
  testhost::seed(20261220);
  auto sim = simulate(unitModel(theta), {0.0, 1.0}, n);
  arma::mat draws(n, 3);  // x_0, avg, x_1
  const arma::cube inst = sim->instCube(), avg = sim->nonInstCube();
  for (unsigned s = 0; s < n; ++s) {
    draws(s, 0) = inst(0, 0, s);
    draws(s, 1) = avg(0, 0, s);
    draws(s, 2) = inst(0, 1, s);
  }
  const arma::mat expected = {{1.0, 1.0 - 1.0 / e, 1.0 / e},
                              {1.0 - 1.0 / e, 2.0 / e, 1.0 - 1.0 / e},
                              {1.0 / e, 1.0 - 1.0 / e, 1.0}};
  const arma::mat cov = arma::cov(draws);
  const arma::rowvec mean = arma::mean(draws);
  for (arma::uword i = 0; i < 3; ++i) {
    EXPECT_NEAR(mean(i), theta, kSE * std::sqrt(expected(i, i) / n)) << "mean " << i;
    for (arma::uword j = 0; j < 3; ++j) {
      // Var of a sample covariance of Gaussians: (S_ii S_jj + S_ij^2) / n.
      const double se = std::sqrt((expected(i, i) * expected(j, j) + std::pow(expected(i, j), 2)) / n);
      EXPECT_NEAR(cov(i, j), expected(i, j), kSE * se) << "cov " << i << ", " << j;
    }
  }
}

// Each series is drawn on its own grid, from its own start time, around its own column of a mean
// given per series; requests read the grid of their series.
TEST(OUsimulation, SeriesOnGridsOfTheirOwn) {
  Model m = quietModel();
  m.beta.reset();
  m.theta = {0.5, 1.0, -3.0, 4.0};  // d x nSeries, column-major
  const std::vector<std::vector<double>> grids = {{0.0, 0.4, 3.0}, {10.0, 10.5}};
  testhost::seed(2);
  auto sim = simulateEach(m, grids);
  ASSERT_EQ(sim->mInstSample.size(), 2u);
  for (arma::uword s = 0; s < 2; ++s) {
    Model own = m;
    own.theta = m.theta.subvec(2 * s, 2 * s + 1);
    const std::vector<double>& grid = grids[s];
    ASSERT_EQ(sim->mInstSample[s].n_cols, grid.size());
    ASSERT_EQ(sim->mNonInstSample[s].n_cols, grid.size() - 1);
    for (arma::uword j = 0; j < grid.size(); ++j) {
      const arma::vec x = meanPath(own, grid[j] - grid[0]);
      for (arma::uword v = 0; v < 2; ++v)
        expectNear(sim->mInstSample[s](v, j), x(v), "series " + std::to_string(s));
    }
  }
  Model own1 = m;
  own1.theta = m.theta.subvec(2, 3);
  const std::vector<double> obs = sim->getSampleData({1, 0}, {1, 0}, {-1, -1}, {10.5, 0.4},
                                                     {10.5, 3.0}, arma::mat(), {0, 0});
  expectNear(obs[0], meanPath(own1, 0.5)(1), "instant of series 2");
  Model own0 = m;
  own0.theta = m.theta.subvec(0, 1);
  expectNear(obs[1], meanAverage(own0, 0.4, 3.0)(0), "average of series 1");
  EXPECT_EQ(messageOf([&] {
              sim->getSampleData({1}, {0}, {-1}, {0.4}, {0.4}, arma::mat(), {0});
            }),
            "ousim: requested observation 1 is instantaneous at time 0.4, which is not a grid time");
}

namespace {

// The inputs of the input tests: input 0 held, input 1 an impulse, on two coupled components.
const arma::mat kEffects = {{1.2, 0.7}, {-0.4, 0.9}};

OUparamspace spaceWithInputs(const Model& m, unsigned nSeries) {
  return spaceOf(m, nSeries, kEffects, arma::uvec{0, 1});
}

// Events of series 0: a held input set between grid times and before the grid, an impulse at a
// grid time, and a change of both inside an interval; series 1 (when there is one) has none.
inputSchedule schedule() {
  inputSchedule s;
  s.spec = fixedSpec(arma::vectorise(kEffects));
  s.impulse = {0, 1};
  s.series = {0, 0, 0, 0};
  s.time = {2.0, -0.5, 0.5, 3.7};  // out of time order on purpose
  const double na = arma::datum::nan;
  s.values = {{na, 0.8, 2.0, -1.0}, {1.0, na, na, 0.5}};
  return s;
}

// The closed form of the inputs' mean under the schedule, zero before its first event: between
// events the held effect B u gives the level c = A^-1 B u, approached as
// r(t) = c + exp(-A (t - s)) (r(s) - c); an impulse adds B v. The path without inputs is added.
struct closedMean {
  const Model& m;
  struct event {
    double t;
    arma::vec held, jump;
  };
  std::vector<event> events;

  explicit closedMean(const Model& model) : m(model) {
    events = {{-0.5, {0.8, 0.0}, {0.0, 0.0}},
              {0.5, {2.0, 0.0}, {0.0, 0.0}},
              {2.0, {2.0, 0.0}, kEffects.col(1) * 1.0},
              {3.7, {-1.0, 0.0}, kEffects.col(1) * 0.5}};
  }
  // r and its integral from the first event to t, with the events at or before t applied
  void walk(double t, arma::vec& r, arma::vec& integral) const {
    double s = events.front().t;
    r.zeros(2);
    integral.zeros(2);
    arma::vec u(2, arma::fill::zeros);
    const auto run = [&](double to) {
      const arma::vec c = arma::solve(m.drift, arma::vec(kEffects * u));
      const arma::mat E = arma::expmat(-m.drift * (to - s));
      integral += (to - s) * c + arma::solve(m.drift, arma::vec((arma::eye(2, 2) - E) * (r - c)));
      r = c + E * (r - c);
      s = to;
    };
    for (const event& e : events) {
      if (e.t > t) break;
      if (e.t > s) run(e.t);
      u = e.held;
      r += e.jump;
    }
    run(t);
  }
  arma::vec at(double t) const {
    arma::vec r, i;
    walk(t, r, i);
    return meanPath(m, t) + r;
  }
  arma::vec meanOver(double a, double b) const {
    arma::vec r, ia, ib;
    walk(a, r, ia);
    walk(b, r, ib);
    return meanAverage(m, a, b) + (ib - ia) / (b - a);
  }
};

}  // namespace

// With no noise to speak of the path is the mean: the inputs' closed form at the grid times and
// over the grid intervals, and so the observations of both kinds.
TEST(OUsimulation, InputsAddTheirExactMean) {
  Model m = quietModel();
  m.groupOffset.reset();
  m.nGroups = 0;
  m.beta.reset();
  const std::vector<double> grid = {0.0, 1.0, 2.0, 3.0, 4.5};
  testhost::seed(2);
  OUsimulation sim(arma::mat(1, 1, arma::fill::zeros), grid, spaceWithInputs(m, 1), schedule());
  const closedMean ref(m);
  for (std::size_t j = 0; j < grid.size(); ++j) {
    for (arma::uword v = 0; v < 2; ++v) {
      expectNear(sim.mInstSample[0](v, j), ref.at(grid[j])(v), "state " + std::to_string(v));
      if (j > 0)
        expectNear(sim.mNonInstSample[0](v, j - 1), ref.meanOver(grid[j - 1], grid[j])(v),
                   "average " + std::to_string(v));
    }
  }
  const std::vector<double> obs = sim.getSampleData(
      {0, 0, 0}, {0, 1, 1}, {-1, -1, -1}, {2.0, 1.0, 0.0}, {2.0, 4.5, 2.0}, arma::mat(),
      {0.0, 0.0, 0.0});
  expectNear(obs[0], ref.at(2.0)(0), "instant at the impulse");
  expectNear(obs[1], ref.meanOver(1.0, 4.5)(1), "average over three intervals");
  expectNear(obs[2], ref.meanOver(0.0, 2.0)(1), "average up to the impulse");
}

// Inputs act on the mean alone: the same draws, and paths that differ from those without inputs
// by the mean of the inputs, whatever the noise.
TEST(OUsimulation, InputsLeaveTheDrawsAlone) {
  const std::vector<double> grid = {0.0, 0.4, 1.0, 1.0, 2.0, 3.0, 4.5};
  Model noisy = planarModel(), quiet = planarModel();
  quiet.factor = 1e-7 * arma::eye(2, 2);
  const auto run = [&](const Model& m, bool inputs, arma::mat& inst, arma::mat& avg) {
    testhost::seed(8);
    OUsimulation sim(arma::mat(1, 1, arma::fill::zeros), grid, spaceWithInputs(m, 2),
                     inputs ? schedule() : inputSchedule());
    inst = arma::join_rows(sim.mInstSample[0], sim.mInstSample[1]);
    avg = arma::join_rows(sim.mNonInstSample[0], sim.mNonInstSample[1]);
    return velmora::host::normRand();
  };
  arma::mat i1, a1, i0, a0, qi1, qa1, qi0, qa0;
  EXPECT_EQ(run(noisy, true, i1, a1), run(noisy, false, i0, a0));
  run(quiet, true, qi1, qa1);
  run(quiet, false, qi0, qa0);
  EXPECT_TRUE(arma::approx_equal(i1 - i0, qi1 - qi0, "absdiff", 1e-12));
  EXPECT_TRUE(arma::approx_equal(a1 - a0, qa1 - qa0, "absdiff", 1e-12));
  EXPECT_GT(arma::abs(i1 - i0).max(), 1.0);
  // series 1 has no events
  EXPECT_TRUE(arma::approx_equal(i1.cols(grid.size(), 2 * grid.size() - 1),
                                 i0.cols(grid.size(), 2 * grid.size() - 1), "absdiff", 0.0));
}

TEST(OUsimulation, InputEventsThatDoNotFitAreRefused) {
  struct Case {
    std::function<void(inputSchedule&)> change;
    std::string message;
  } cases[] = {
      {[](inputSchedule& s) { s.series[1] = 2; }, "ousim: input event 2 belongs to series 3 of 1"},
      {[](inputSchedule& s) { s.time[0] = arma::datum::inf; },
       "ousim: the time of input event 1 is inf; times must be finite"},
      {[](inputSchedule& s) { s.values(1, 2) = -arma::datum::inf; },
       "ousim: input 2 of event 3 is infinite"},
      {[](inputSchedule& s) { s.time.pop_back(); },
       "ousim: the input events have 3 times, 4 series and 4 columns of values"},
      {[](inputSchedule& s) { s.values.shed_row(1); },
       "ousim: the input events carry 1 values each, but 2 inputs have effects"},
  };
  for (const Case& c : cases) {
    inputSchedule s = schedule();
    c.change(s);
    EXPECT_EQ(messageOf([&] {
                (void)OUsimulation(arma::mat(1, 1, arma::fill::zeros), std::vector<double>{0.0, 1.0},
                             spaceWithInputs(planarModel(), 1), s);
              }),
              c.message);
  }
}
