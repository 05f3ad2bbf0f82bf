/*
 * Checks how seriesPoint keys compare, first pair by pair and then through std::sort, and checks
 * startTimeLessThan separately. The tests build their keys through one helper that takes plain
 * numbers, so each case fits on a line. The pair table covers each key in turn as well as NaN
 * times, and the sort test shows the same order holding over a whole vector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "model/seriesPoint.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The end time comes before the start time here, matching the order of comparison. The type is
// cast without a check; in the table's labels 2 is a marker, 3 an observation and 4 an output.
seriesPoint point(int series, double end, double start, int type, int variable) {
  seriesPoint p;
  p.series = series;
  p.endTime = end;
  p.startTime = start;
  p.type = static_cast<pointKind>(type);
  p.variable = variable;
  return p;
}

}  // namespace

// Keys in order series, endTime, startTime, type, variable; the first difference decides and a
// NaN time decides nothing (the next key does).
TEST(seriesPoint, OrderingTable) {
  // Expected results of a < b and b < a; both false means that the keys tie.
  struct Case {
    const char* what;
    seriesPoint a, b;
    bool aLess, bLess;
  } cases[] = {
      {"series first", point(0, 9, 9, 4, 9), point(1, 0, 0, 2, 0), true, false},
      {"series is signed", point(-1, 5, 5, 3, 0), point(0, 5, 5, 3, 0), true, false},
      {"endTime", point(2, 1.0, 3, 4, 1), point(2, 1.5, 0, 2, 0), true, false},
      {"startTime", point(2, 1, -1, 4, 1), point(2, 1, 0.5, 2, 0), true, false},
      {"type: marker before observation", point(0, 1, 1, 2, 5), point(0, 1, 1, 3, 0), true, false},
      {"type: observation before output", point(0, 1, 1, 3, 5), point(0, 1, 1, 4, 0), true, false},
      {"variable", point(0, 1, 1, 3, 0), point(0, 1, 1, 3, 1), true, false},
      {"variable is signed", point(0, 1, 1, 3, -2), point(0, 1, 1, 3, 0), true, false},
      {"all equal", point(0, 1, 1, 3, 1), point(0, 1, 1, 3, 1), false, false},
      {"NaN end time ties, start decides", point(0, kNaN, 0, 3, 0), point(0, 1, 2, 3, 0), true,
       false},
      {"NaN start time ties, type decides", point(0, 1, kNaN, 2, 0), point(0, 1, 0, 3, 0), true,
       false},
      {"NaN in both times, all else equal", point(0, kNaN, kNaN, 3, 0),
       point(0, 1, 0, 3, 0), false, false},
      {"series beats NaN", point(0, kNaN, 0, 3, 0), point(1, 0, 0, 3, 0), true, false},
      {"NaN does not hide the end time of the other key", point(0, 1, kNaN, 3, 0),
       point(0, 2, 0, 3, 0), true, false},
  };
  for (const Case& c : cases) {
    // Both directions are checked because a comparison that held both ways would break the strict
    // ordering std::sort relies on.
    EXPECT_EQ(c.a < c.b, c.aLess) << c.what;
    EXPECT_EQ(c.b < c.a, c.bLess) << c.what;
  }
}

TEST(seriesPoint, SortsMarkersObservationsOutputsAtEqualTimes) {
  std::vector<seriesPoint> v = {point(0, 2, 2, 4, 0), point(0, 2, 1, 3, 1), point(0, 1, 1, 3, 0),
                                point(0, 2, 2, 2, 0), point(0, 2, 2, 3, 1), point(0, 2, 2, 3, 0)};
  // No two points tie, so the sorted order is unique even though std::sort is not stable.
  std::sort(v.begin(), v.end());
  // Column i of these four arrays describes the i-th sorted point. The second, (end 2, start 1,
  // type 3), precedes the marker (2, 2, type 2) because start time outranks type.
  const double ends[] = {1, 2, 2, 2, 2, 2}, starts[] = {1, 1, 2, 2, 2, 2};
  const int types[] = {3, 3, 2, 3, 3, 4}, vars[] = {0, 1, 0, 0, 1, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(v[i].endTime, ends[i]) << i;
    EXPECT_EQ(v[i].startTime, starts[i]) << i;
    EXPECT_EQ(static_cast<int>(v[i].type), types[i]) << i;
    EXPECT_EQ(v[i].variable, vars[i]) << i;
  }
}

TEST(seriesPoint, StartTimeLessThan) {
  // Only start times count: 0 < 1 decides although series, end time and type are all larger on the
  // left.
  EXPECT_TRUE(startTimeLessThan(point(5, 9, 0, 4, 0), point(0, 0, 1, 2, 0)));
  EXPECT_FALSE(startTimeLessThan(point(0, 0, 1, 2, 0), point(5, 9, 0, 4, 0)));
  EXPECT_FALSE(startTimeLessThan(point(0, 0, 1, 2, 0), point(0, 0, 1, 2, 0)));
  // A NaN start is not less in either direction, so it ties.
  EXPECT_FALSE(startTimeLessThan(point(0, 0, kNaN, 2, 0), point(0, 0, 1, 2, 0)));
  EXPECT_FALSE(startTimeLessThan(point(0, 0, 1, 2, 0), point(0, 0, kNaN, 2, 0)));
}
