/*
 * Builds filters with a known list of times, calls removeTime, and compares what is left with
 * copies of the moments taken beforehand. Times strictly before the given one go, and with them
 * the leading rows of the average moments z, W and C, while the state moments m and P must stay
 * bit for bit the same. The smoother's log must gain a single removal entry when something was
 * dropped and none otherwise. The same trimming is then checked on the derivatives, and last comes
 * the error raised when more blocks are to go than exist.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "OUfamily.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"

namespace {

using oufamily::Family;
using oufamily::makeFilter;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A tolerance of zero asks for exact equality, since trimming copies elements and computes
// nothing.
bool same(const arma::mat& a, const arma::mat& b) {
  return arma::size(a) == arma::size(b) && arma::approx_equal(a, b, "absdiff", 0.0);
}

// Dropping every row is a case of its own because the range drop .. n_rows - 1 would be out of
// bounds; the empty result keeps its column count so that the size check in same() still holds.
arma::mat lowerRows(const arma::mat& M, arma::uword drop) {
  return drop == M.n_rows ? arma::mat(0, M.n_cols) : arma::mat(M.rows(drop, M.n_rows - 1));
}
arma::mat lowerBlock(const arma::mat& M, arma::uword drop) {
  return drop == M.n_rows ? arma::mat(0, 0)
                          : arma::mat(M.submat(drop, drop, M.n_rows - 1, M.n_cols - 1));
}

struct Case {
  const char* name;
  std::vector<double> steps;  // addTime targets after reset(0)
  // A time equal to t stays: with times 0, 1, 2 and t = 1, only 0 goes.
  double t;
  // When false, the newest time survives even if it lies before t.
  bool mayRemoveLast;
  std::vector<double> kept;
};

// n = 1: every time point removed takes one row of the averages (and one column of mState.value.W).
TEST(removeTime, DropsLeadingTimePoints) {
  const std::vector<Case> cases = {
      {"before the current time", {1, 2}, 1.5, false, {2}},
      {"after every time keeps the current one", {1, 2}, 5, false, {2}},
      {"after every time, current time allowed", {1, 2}, 2, true, {2}},
      {"only the current time", {}, 5, false, {0}},
      {"equal to the first time", {1, 2}, 0, false, {0, 1, 2}},
      {"equal to the first time, flag set", {1, 2}, 0, true, {0, 1, 2}},
      {"before the first time", {1, 2}, -1, true, {0, 1, 2}},
      {"NaN", {1, 2}, kNaN, true, {0, 1, 2}},
      {"one block of three", {1, 2, 3}, 1, true, {1, 2, 3}},
      {"between kept times", {1, 2, 3}, 1.5, false, {2, 3}},
      {"every time before t is strictly less", {1, 2, 3}, 2.5, false, {3}},
  };
  OUparam p;
  p.drift = arma::mat(1, 1, arma::fill::value(0.7));
  p.diffusion = arma::mat(1, 1, arma::fill::value(1.3));
  p.hasStart = true;
  p.theta = arma::zeros(1, 1);
  p.start = arma::ones(1, 1);
  const std::vector<OUparam> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OUprocess f(p, none, none, true, false);
    f.reset(0.0);
    for (double t : c.steps) f.addTime(t);
    // Copies, in the order z, W, C, m, P that the indices below rely on.
    const std::vector<arma::mat> before = {stateOf(f).value.z, stateOf(f).value.W,
                                           stateOf(f).value.C, stateOf(f).value.m,
                                           stateOf(f).value.P};
    const std::size_t passes = f.smoother().mEntries.size();
    f.removeTime(c.t, c.mayRemoveLast);
    EXPECT_EQ(timesOf(f), c.kept);
    // The extra one is time 0 from reset: steps {1, 2} with {2} kept gives 2 + 1 - 1 = 2 dropped.
    const unsigned dropped = static_cast<unsigned>(c.steps.size() + 1 - c.kept.size());
    EXPECT_TRUE(same(stateOf(f).value.z, lowerRows(before[0], dropped)));
    EXPECT_TRUE(same(stateOf(f).value.W, lowerBlock(before[1], dropped)));
    // The columns of C belong to the state, so only its rows shrink.
    EXPECT_TRUE(same(stateOf(f).value.C, lowerRows(before[2], dropped)));
    EXPECT_TRUE(same(stateOf(f).value.m, before[3]) && same(stateOf(f).value.P, before[4]));
    const modifiedBrysonFrazier& s = f.smoother();
    if (dropped == 0) {
      EXPECT_EQ(s.mEntries.size(), passes);
      EXPECT_TRUE(s.mRemovedRows.empty());
    } else {
      // One entry covers the whole removal, however many times it took; the row count is logged
      // beside it.
      ASSERT_EQ(s.mEntries.size(), passes + 1);
      EXPECT_EQ(s.mEntries.back(), logEntry::removal);
      EXPECT_EQ(s.mRemovedRows, std::vector<unsigned>{dropped});
    }
  }
}

// n = 2 with every derivative: each average moment and its derivatives lose the same leading
// rows (and columns), the state moments and their derivatives stay as they are.
TEST(removeTime, TrimsEveryDerivativeAlike) {
  for (bool hessian : {true, false}) {
    SCOPED_TRACE(hessian ? "with Hessian" : "first derivatives only");
    const auto f = makeFilter(Family(), Family::nominal(), hessian, false);
    OUprocess& proc = *f->proc;
    proc.reset(0.0);
    for (double t : {0.5, 1.2, 2.0}) proc.addTime(t);
    const OUprocess* p = &proc;
    using Vec = std::vector<arma::mat>;
    // Copies the chosen matrix out of each set, so the result outlives the removal.
    const auto field = [](const std::vector<Moments>& sets, arma::mat Moments::*f) {
      Vec out;
      for (const Moments& M : sets) out.push_back(M.*f);
      return out;
    };
    const auto groups = [&](arma::mat Moments::*a, arma::mat Moments::*b) {
      // The state is read afresh on each call, so the same lambda serves before and after
      // removeTime.
      const filterState& st = stateOf(*p);
      return std::vector<Vec>{field(st.d, a),
                              field(st.d, b),
                              field(st.dd, a),
                              field(st.dd, b),
                              {st.value.*a, st.value.*b}};
    };
    const std::vector<Vec> avgRows = groups(&Moments::z, &Moments::C);
    const std::vector<Vec> avgBlocks = groups(&Moments::W, &Moments::W);
    const std::vector<Vec> state = groups(&Moments::m, &Moments::P);
    proc.removeTime(1.0, false);  // drops 0 and 0.5: four rows
    ASSERT_EQ(timesOf(proc), (std::vector<double>{1.2, 2.0}));
    const std::vector<Vec> rowsAfter = groups(&Moments::z, &Moments::C);
    const std::vector<Vec> blocksAfter = groups(&Moments::W, &Moments::W);
    const std::vector<Vec> stateAfter = groups(&Moments::m, &Moments::P);
    for (std::size_t g = 0; g < avgRows.size(); ++g)
      for (std::size_t k = 0; k < avgRows[g].size(); ++k) {
        // Three steps of two components give six rows, as time 0 has no block of its own; dropping
        // two times takes 2 * 2 = 4 and leaves two.
        ASSERT_EQ(avgRows[g][k].n_rows, 6u);
        EXPECT_TRUE(same(rowsAfter[g][k], lowerRows(avgRows[g][k], 4))) << g << "/" << k;
      }
    for (std::size_t g = 0; g < avgBlocks.size(); ++g)
      for (std::size_t k = 0; k < avgBlocks[g].size(); ++k)
        EXPECT_TRUE(same(blocksAfter[g][k], lowerBlock(avgBlocks[g][k], 4))) << g << "/" << k;
    for (std::size_t g = 0; g < state.size(); ++g)
      for (std::size_t k = 0; k < state[g].size(); ++k)
        EXPECT_TRUE(same(stateAfter[g][k], state[g][k])) << g << "/" << k;
    EXPECT_TRUE(proc.smoother().mEntries.empty());  // smoother off
  }
}

// Removing the current time as well leaves more blocks to drop than exist.
TEST(removeTime, RemovingTooManyBlocksRaises) {
  OUparam p;
  p.drift = arma::eye(1, 1);
  p.diffusion = arma::eye(1, 1);
  p.theta = arma::zeros(1, 1);
  p.start = p.theta;
  const std::vector<OUparam> none;
  OUprocess f(p, none, none, false, false);
  f.reset(0.0);
  f.addTime(1.0);
  f.addTime(2.0);
  try {
    // All three times lie before 5 and the last may go too, but two steps made only two blocks.
    f.removeTime(5.0, true);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    // The text is Armadillo's own bounds message, so this check needs a build with its bounds
    // checks on.
    EXPECT_EQ(std::string(e.what()), "Mat::submat(): indices out of bounds or incorrectly used");
  }
  // The times are already gone when the trimming throws.
  EXPECT_TRUE(timesOf(f).empty());
}

}  // namespace
