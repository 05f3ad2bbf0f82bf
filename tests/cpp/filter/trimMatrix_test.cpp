#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "moments/trimMatrix.h"

namespace {

const char* const kBoundsText = "Mat::submat(): indices out of bounds or incorrectly used";

arma::mat numbered(arma::uword r, arma::uword c) {
  arma::mat M(r, c);
  for (arma::uword i = 0; i < M.n_elem; ++i) M(i) = static_cast<double>(i + 1);
  return M;
}

struct Case {
  const char* name;
  arma::uword rows, cols;
  bool full;  // four-index form, else the two-index form (r1, c1 = the shape)
  unsigned r0, c0, r1, c1;
  arma::uword outRows, outCols;  // the result is numbered(rows, cols) rows r0.., cols c0..
};

TEST(trimMatrix, KeepsTheRequestedBlock) {
  const unsigned kMax = std::numeric_limits<unsigned>::max();
  const std::vector<Case> cases = {
      {"3x3 drop one row and column", 3, 3, false, 1, 1, 0, 0, 2, 2},
      {"3x3 drop everything", 3, 3, false, 3, 3, 0, 0, 0, 0},
      {"3x1 drop every row", 3, 1, false, 3, 0, 0, 0, 0, 1},
      {"3x2 drop rows only", 3, 2, false, 2, 0, 0, 0, 1, 2},
      {"3x3 drop nothing", 3, 3, false, 0, 0, 0, 0, 3, 3},
      {"1x1 drop it", 1, 1, false, 1, 1, 0, 0, 0, 0},
      {"0x0 stays", 0, 0, false, 0, 0, 0, 0, 0, 0},
      {"4x3 inner block", 4, 3, true, 1, 0, 3, 2, 2, 2},
      {"4x3 single element", 4, 3, true, 3, 2, 4, 3, 1, 1},
      // unsigned extents: r1 - r0 wraps, but the product with nc = 0 is 0, so only a resize
      {"wrapped rows, no columns", 2, 2, true, 2, 1, 1, 1, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const arma::mat original = numbered(c.rows, c.cols);
    arma::mat M = original;
    if (c.full) {
      trimMatrix(M, c.r0, c.c0, c.r1, c.c1);
    } else {
      trimMatrix(M, c.r0, c.c0);
    }
    ASSERT_EQ(M.n_rows, c.outRows);
    ASSERT_EQ(M.n_cols, c.outCols);
    for (arma::uword j = 0; j < M.n_cols; ++j)
      for (arma::uword i = 0; i < M.n_rows; ++i)
        EXPECT_EQ(M(i, j), original(c.r0 + i, c.c0 + j));
  }
}

TEST(trimMatrix, OutOfRangeRaisesAndKeepsTheMatrix) {
  struct Bad {
    const char* name;
    unsigned r0, c0, r1, c1;
  };
  const std::vector<Bad> cases = {
      {"r1 past the rows", 0, 0, 4, 3},
      {"c1 past the columns", 0, 1, 3, 4},
      {"r0 after r1", 2, 0, 1, 3},   // nr wraps, nr * nc != 0
      {"drop more rows than exist", 4, 0, 3, 3},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    const arma::mat original = numbered(3, 3);
    arma::mat M = original;
    try {
      trimMatrix(M, b.r0, b.c0, b.r1, b.c1);
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), kBoundsText);
    }
    EXPECT_TRUE(arma::approx_equal(M, original, "absdiff", 0.0));
  }
  arma::mat M = numbered(3, 1);
  EXPECT_THROW(trimMatrix(M, 4, 0), std::logic_error);
}

// 65536 * 65536 is 0 in 32-bit arithmetic: the block counts as empty and M is resized to the
// wrapped extents, which the matrix library refuses as too large.
TEST(trimMatrix, ExtentProductIsUnsigned32Bit) {
  arma::mat M = numbered(2, 2);
  try {
    trimMatrix(M, 0, 0, 65536u, 65536u);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Mat::init():", 0), 0u) << e.what();
  }
}

}  // namespace
