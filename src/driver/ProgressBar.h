// Header and bar of a long pass. After `processed` of `total` points the bar holds the least
// number of marks m with m * total >= processed * width, so it ends with exactly width marks.
#ifndef VELMORA_DRIVER_PROGRESSBAR_H
#define VELMORA_DRIVER_PROGRESSBAR_H

#include <cstddef>

class ProgressBar {
 public:
  ProgressBar(std::size_t total, int width) : mTotal(total), mWidth(width) {}

  void header(bool perObsScore, bool wantHessian) const;
  // `points` more points processed.
  void step(std::size_t points = 1);
  void finish();

 private:
  void mark();

  std::size_t mTotal;
  int mWidth;
  std::size_t mProcessed = 0;
  int mMarks = 0;
};

#endif
