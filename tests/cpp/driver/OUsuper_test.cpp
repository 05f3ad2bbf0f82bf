#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/OUsuper.h"

namespace {

// A one-state model whose parameter space is irrelevant here: only the point lists are examined.
struct Observations {
  std::vector<int> series, variable, group;
  std::vector<double> start, end, value, w;
  arma::mat exo;
};

OUsuper build(const Observations& o, unsigned nSeries, const std::vector<double>& outputTimes) {
  const arma::mat spec1(1, 1, arma::fill::zeros);
  const arma::mat one(1, 1, arma::fill::ones);
  const arma::mat empty(0, 1);
  const arma::mat exo = o.exo.n_cols ? o.exo : arma::mat(o.start.size(), 0);
  return OUsuper(o.series, nSeries, 1, o.variable, o.group, o.start, o.end, exo, o.value, o.w,
                 arma::vec(1, arma::fill::ones), false, false, false, spec1, spec1, spec1, one,
                 one, one, empty, empty, empty, arma::mat(0, 1), 0.0, 1,
                 outputTimes);
}

Observations observations(const std::vector<int>& series, const std::vector<double>& start,
                          const std::vector<double>& end) {
  Observations o;
  o.series = series;
  o.start = start;
  o.end = end;
  const std::size_t m = start.size();
  o.variable.assign(m, 0);
  o.group.assign(m, -1);
  o.value.resize(m);
  for (std::size_t j = 0; j < m; ++j) o.value[j] = 10.0 + j;
  o.w.assign(m, 1.0);
  return o;
}

// One character per point: M marker, O observation, T output time, with the end time.
std::string layout(const std::vector<seriesPoint>& points) {
  std::string s;
  for (const seriesPoint& p : points) {
    s += (p.type == pointKind::intervalStart ? "M" : p.type == pointKind::observation ? "O" : "T");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g ", p.endTime);
    s += buf;
  }
  return s;
}

}  // namespace

TEST(OUsuper, PointListsWithMarkersAndOutputTimes) {
  // series 0: an average over [1, 3], an instant at 2, an average over [0.5, 2] (starts where
  // nothing ends: marker), an instant at 4; series 1: one instant; series -1 and 2: dropped.
  Observations o = observations({0, 0, 1, 0, -1, 0, 2}, {1, 2, 5, 0.5, 0, 4, 1},
                                {3, 2, 5, 2, 1, 4, 2});
  OUsuper model = build(o, 2, {2.5, 1});
  ASSERT_EQ(model.data.size(), 2u);
  // 1 is an output time, so the interval starting at 1 needs no marker; 0.5 does.
  EXPECT_EQ(layout(model.data[0]), "M0.5 T1 O2 O2 T2.5 O3 O4 ");
  EXPECT_EQ(layout(model.data[1]), "T1 T2.5 O5 ");
  EXPECT_TRUE(model.hasOutputTimes);

  // At equal end times the earlier start comes first: the average over [0.5, 2] before the instant.
  EXPECT_EQ(model.data[0][2].startTime, 0.5);
  EXPECT_EQ(model.data[0][3].startTime, 2.0);
  // minFutureStart is the earliest start of this and every later point, non-decreasing.
  const double expected[] = {0.5, 0.5, 0.5, 1, 1, 1, 4};
  for (std::size_t k = 0; k < model.data[0].size(); ++k)
    EXPECT_EQ(model.data[0][k].minFutureStart, expected[k]) << "point " << k;
  // Observations keep their data; markers carry none.
  EXPECT_EQ(model.data[0][5].value, 10.0);
  EXPECT_TRUE(std::isinf(model.data[0][0].varianceInput));
  EXPECT_EQ(model.data[0][0].exo.n_elem, 0u);
}

TEST(OUsuper, SharedStartsAndEmptySeries) {
  // Two averages starting at the same time make one marker; a series without observations gets
  // the output times only, and nothing at all without them.
  Observations o = observations({0, 0}, {1, 1}, {2, 3});
  OUsuper withTimes = build(o, 2, {0, 0});
  EXPECT_EQ(layout(withTimes.data[0]), "T0 T0 M1 O2 O3 ");
  EXPECT_EQ(layout(withTimes.data[1]), "T0 T0 ");
  OUsuper without = build(o, 2, {});
  EXPECT_FALSE(without.hasOutputTimes);
  EXPECT_TRUE(without.data[1].empty());
}

TEST(OUsuper, RefusesUnusableDataNamingTheObservation) {
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    std::vector<int> series;
    std::vector<double> start, end, output;
    void (*change)(Observations&);
    std::string message;
  } cases[] = {
      {{0, 0}, {1, nan}, {1, 2}, {}, nullptr, "start time of observation 2"},
      {{0, 0}, {1, 2}, {inf, 2}, {}, nullptr, "end time of observation 1"},
      {{0}, {1}, {1}, {0, -inf}, nullptr, "output time 2"},
      {{0, 0}, {1, 3}, {2, 2.5}, {}, nullptr, "observation 2 starts at 3, after its end time 2.5"},
      {{0, 0}, {1, 2}, {1, 2}, {}, [](Observations& o) { o.value[1] = std::nan(""); },
       "value of observation 2 is nan"},
      {{0, 0}, {1, 2}, {1, 2}, {}, [](Observations& o) { o.w[0] = -INFINITY; },
       "variance input of observation 1 is -inf"},
  };
  for (const Case& c : cases) {
    Observations o = observations(c.series, c.start, c.end);
    if (c.change) c.change(o);
    try {
      build(o, 1, c.output);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Observations of no series are never read, so their data do not matter.
  Observations outside = observations({0, 5}, {1, nan}, {1, nan});
  outside.value[1] = inf;
  EXPECT_NO_THROW(build(outside, 1, {}));
}

TEST(OUsuper, ShortVectorsRaiseTheIndexText) {
  Observations o = observations({0, 0, 0}, {1, 2, 3}, {1, 2, 3});
  o.variable.resize(2);  // read last, for the third observation
  try {
    build(o, 1, {});
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of bounds: [index=2; extent=2].");
  }
  Observations shortSeries = observations({0, 0}, {1, 2, 3}, {1, 2, 3});
  EXPECT_THROW(build(shortSeries, 1, {}), std::out_of_range);
  Observations shortExo = observations({0, 0, 0}, {1, 2, 3}, {1, 2, 3});
  shortExo.exo = arma::mat(2, 1, arma::fill::ones);
  EXPECT_THROW(build(shortExo, 1, {}), std::logic_error);
}

TEST(OUsuper, ShuffledRowsGiveTheSortedModel) {
  // Three series with averages, shared starts, covariates and rows of no series; the same rows
  // in another order must give the same points, each observation still pointing at its row.
  Observations o = observations({0, 1, 0, 2, 1, 0, 5, 2, 1, 0, -1, 2},
                                {0, 1, 0.5, 2, 1, 2, 0, 2.5, 3, 3, 0, 4},
                                {1, 2, 1.5, 3, 4, 2, 1, 3.5, 3, 4, 1, 4});
  o.exo = arma::mat(o.start.size(), 2);
  for (arma::uword j = 0; j < o.exo.n_rows; ++j) {
    o.exo(j, 0) = 0.5 * j;
    o.exo(j, 1) = -1.0 * j;
    o.variable[j] = static_cast<int>(j % 2);
  }
  const std::vector<std::size_t> perm = {7, 2, 11, 0, 9, 4, 10, 1, 6, 3, 8, 5};
  Observations shuffled = o;
  for (std::size_t k = 0; k < perm.size(); ++k) {
    const std::size_t j = perm[k];
    shuffled.series[k] = o.series[j];
    shuffled.variable[k] = o.variable[j];
    shuffled.start[k] = o.start[j];
    shuffled.end[k] = o.end[j];
    shuffled.value[k] = o.value[j];
    shuffled.w[k] = o.w[j];
    shuffled.exo.row(k) = o.exo.row(j);
  }
  const OUsuper a = build(o, 3, {0.25, 3.75});
  const OUsuper b = build(shuffled, 3, {0.25, 3.75});
  ASSERT_EQ(a.data.size(), b.data.size());
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    ASSERT_EQ(a.data[i].size(), b.data[i].size()) << "series " << i;
    EXPECT_EQ(layout(a.data[i]), layout(b.data[i]));
    for (std::size_t k = 0; k < a.data[i].size(); ++k) {
      const seriesPoint &p = a.data[i][k], &q = b.data[i][k];
      EXPECT_EQ(p.type, q.type);
      EXPECT_EQ(p.startTime, q.startTime);
      EXPECT_EQ(p.minFutureStart, q.minFutureStart);
      EXPECT_EQ(p.variable, q.variable);
      EXPECT_EQ(p.value, q.value);
      EXPECT_EQ(p.varianceInput, q.varianceInput);
      EXPECT_TRUE(arma::approx_equal(p.exo.row(), q.exo.row(), "absdiff", 0.0));
      if (p.type == pointKind::observation) EXPECT_EQ(p.observation, perm[q.observation]);
    }
  }
  EXPECT_EQ(a.pointCount(), b.pointCount());
}

TEST(OUsuper, FirstErrorIsThatOfTheFirstSeries) {
  // Series are built in order, each with its rows in data order: a bad row of series 0 is
  // reported before an earlier bad row of series 1, and a short series vector after series 0.
  Observations o = observations({1, 0}, {1, 2}, {1, 2});
  o.value[0] = NAN;
  o.value[1] = INFINITY;
  try {
    build(o, 2, {});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("value of observation 2"), std::string::npos) << e.what();
  }
  Observations shortSeries = observations({0, 0}, {1, 2, 3}, {1, 2, 3});
  shortSeries.value[1] = NAN;
  try {
    build(shortSeries, 1, {});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("value of observation 2"), std::string::npos);
  }
}
