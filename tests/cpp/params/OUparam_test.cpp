/*
 * Checks the parameter record on its own: its empty default state, the four getters that choose
 * between a group and a variable index, and copying. The tests share one filled record, and the
 * getters are run through a table of member pointers so that each failing index is tried on them
 * in turn. Whole records are compared with zero tolerance, shapes and flags included.
 */
#include <gtest/gtest.h>

#include "ParamsTestUtil.h"
#include "params/OUparam.h"

using paramstest::col;
using paramstest::sameRecord;
using paramstest::throwsWithPrefix;

namespace {

const char* const kBounds = "Mat::operator(): index out of bounds";

// The per-index tables hold three entries each, so index 3 is the first one out of range. Their
// values differ within and between tables, so a getter that reads the wrong row or table gives a
// different number.
OUparam sampleRecord(bool indexByGroup) {
  OUparam p;
  p.hasStart = true;
  p.start = col({0.5, -0.5});
  p.theta = {{1.0, 2.0}, {3.0, 4.0}};
  p.groupOffset = col({0.25});
  p.drift = {{1.0, 0.1}, {0.0, 2.0}};
  p.diffusion = {{1.0, 0.2}, {0.2, 1.0}};
  p.extraVarAdd = col({1.5, 2.5, 3.5});
  p.extraVarMult = col({10.0, 20.0, 30.0});
  p.extraVarPow = col({0.1, 0.2, 0.3});
  p.beta = col({7.0});
  p.varCenter = {7.0, 8.0, 9.0};
  p.hasExo = true;
  p.indexByGroup = indexByGroup;
  return p;
}

using Getter = double (OUparam::*)(unsigned, unsigned) const;
// getVarCenter must stay first: the out-of-range test skips entry 0 when the tables have no
// column.
const Getter kGetters[] = {&OUparam::getVarCenter, &OUparam::getExtraVarAdd,
                           &OUparam::getExtraVarMult, &OUparam::getExtraVarPow};

}  // namespace

TEST(OUparam, DefaultIsEmpty) {
  const OUparam p;
  EXPECT_FALSE(p.hasStart);
  EXPECT_FALSE(p.hasExo);
  EXPECT_FALSE(p.indexByGroup);
  for (const auto& m : paramstest::matrixMembers(p)) {
    EXPECT_EQ(m.second->n_rows, 0u) << m.first;
    EXPECT_EQ(m.second->n_cols, 0u) << m.first;
  }
  EXPECT_EQ(p.varCenter.n_elem, 0u);
}

// The getters read index group when indexByGroup, else index variable.
TEST(OUparam, GettersPickGroupOrVariable) {
  // In {false, 9, 2, 2} the group is out of range but unused, so it must not raise.
  struct Case {
    bool byGroup;
    unsigned group, variable, index;
  } cases[] = {{true, 2, 0, 2}, {false, 2, 0, 0}, {true, 0, 1, 0}, {false, 0, 1, 1},
               {false, 9, 2, 2}, {true, 1, 9, 1}};
  for (const Case& c : cases) {
    const OUparam p = sampleRecord(c.byGroup);
    EXPECT_EQ(p.getVarCenter(c.group, c.variable), p.varCenter(c.index)) << c.group << c.variable;
    EXPECT_EQ(p.getExtraVarAdd(c.group, c.variable), p.extraVarAdd(c.index, 0));
    EXPECT_EQ(p.getExtraVarMult(c.group, c.variable), p.extraVarMult(c.index, 0));
    EXPECT_EQ(p.getExtraVarPow(c.group, c.variable), p.extraVarPow(c.index, 0));
  }
}

// An index past the table (or a table without a column) raises the bounds error and leaves
// the record as it was.
TEST(OUparam, GetterOutOfRangeRaisesBoundsError) {
  struct Case {
    bool byGroup;
    unsigned group, variable;
    bool noColumn;  // extra-variance tables 3 x 0
  } cases[] = {{true, 3, 0, false}, {false, 0, 3, false}, {false, 3, 7, false},
               {true, 100, 0, false}, {false, 0, 0, true}};
  for (const Case& c : cases) {
    OUparam p = sampleRecord(c.byGroup);
    if (c.noColumn) {
      p.extraVarAdd.set_size(3, 0);
      p.extraVarMult.set_size(3, 0);
      p.extraVarPow.set_size(3, 0);
    }
    // Taken after the resizing, so a difference can only come from the getter calls.
    const OUparam before = p;
    // varCenter is a vector that keeps its three entries, so index 0 would be valid there and
    // nothing would be raised.
    for (size_t g = c.noColumn ? 1 : 0; g < 4; ++g)
      EXPECT_TRUE(throwsWithPrefix([&] { (p.*kGetters[g])(c.group, c.variable); }, kBounds))
          << "getter " << g << " group " << c.group << " variable " << c.variable;
    EXPECT_TRUE(sameRecord(p, before));
  }
}

TEST(OUparam, CopiesAreDeepAndSelfAssignmentKeepsEverything) {
  const OUparam original = sampleRecord(true);
  OUparam copy(original);
  EXPECT_TRUE(sameRecord(copy, original));
  // With shared storage these writes would show up in original.
  copy.drift(0, 0) = -99.0;
  copy.varCenter(1) = -99.0;
  EXPECT_EQ(original.drift(0, 0), 1.0);
  EXPECT_EQ(original.varCenter(1), 8.0);

  OUparam assigned;
  assigned = original;
  EXPECT_TRUE(sameRecord(assigned, original));

  OUparam self = sampleRecord(false);
  OUparam& alias = self;
  self = alias;
  // Compared with a freshly built record, since self may have been changed by the assignment.
  EXPECT_TRUE(sameRecord(self, sampleRecord(false)));
}
