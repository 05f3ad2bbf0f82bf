// The gradient tapes a model keeps between its passes. Each thread of a pass takes one for the
// pass and gives it back at the end, so a gradient after the first writes into memory it already
// holds instead of growing a tape again on every call. The contents never change a number: a
// tape is cleared at the start of every series.
#ifndef VELMORA_DRIVER_TAPEPOOL_H
#define VELMORA_DRIVER_TAPEPOOL_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "../logs/adjointTape.h"

class tapePool {
 public:
  // Swaps a kept tape into `into` (nothing happens when none is kept).
  void take(adjointTape& into) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mTapes.empty()) return;
    into.swap(*mTapes.back());
    mTapes.pop_back();
  }
  // Keeps the memory of `from`, which is left with that of an empty tape.
  void give(adjointTape& from) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTapes.push_back(std::make_unique<adjointTape>());
    mTapes.back()->swap(from);
  }
  // Kept tapes and the memory they hold, in bytes.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTapes.size();
  }
  std::size_t bytes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::size_t b = 0;
    for (const auto& t : mTapes) b += t->bytes();
    return b;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::unique_ptr<adjointTape>> mTapes;
};

#endif
