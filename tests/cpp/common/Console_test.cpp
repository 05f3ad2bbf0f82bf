#include <gtest/gtest.h>

#include <thread>

#include "TestHost.h"
#include "common/Console.h"

// printDot wraps when the mark would pass the width; other output does not count.
TEST(printDot, WrapsAtScreenWidth) {
  struct Case {
    int width, use;
    std::string text, expected;
    int useAfter;
  } cases[] = {
      {10, 10, ".", "\n.", 1},     // 11 > 10: new line first
      {10, 9, ".", ".", 10},       // a mark that ends exactly at the width still fits
      {10, 8, ".", ".", 9},
      {10, 9, "", "", 9},          // empty mark never wraps
      {10, 7, "nan", "nan", 10},   // exactly the width still fits
      {10, 8, "nan", "\nnan", 3},  // multi-character mark wraps as a whole
      {0, 1000, ".", ".", 1001},   // no wrapping: use grows without bound
      {-3, 50, ":", ":", 51},
  };
  for (const Case& c : cases) {
    testhost::ConsoleSettings settings(0, c.width, c.use);
    printDot(c.text);
    EXPECT_EQ(testhost::captured(), c.expected) << "width " << c.width << " use " << c.use;
    EXPECT_EQ(screenUse, c.useAfter);
  }
}

TEST(printDot, ConsecutiveMarksRunOn) {
  testhost::ConsoleSettings settings(0, 3, 0);
  for (int i = 0; i < 7; ++i) printDot("*");
  EXPECT_EQ(testhost::captured(), "***\n***\n*");
  EXPECT_EQ(screenUse, 1);
}

TEST(printDot, DroppedOffTheMainThread) {
  testhost::ConsoleSettings settings(0, 0, 0);
  std::thread worker([] { printDot("!"); });
  worker.join();
  EXPECT_EQ(testhost::captured(), "");
}
