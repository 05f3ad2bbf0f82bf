/*
 * Finds a step's quantities by exact step length: recall tries current, then the kept entries.
 * After a miss the caller fills current and calls remember; storeCompleted later writes added
 * terms back.
 */
#include "stepLengthCache.h"

#include <algorithm>

namespace {
// Step lengths remembered as seen once, and repeated lengths kept with their quantities.
const std::size_t kSeenLengths = 8;
const std::size_t kCachedLengths = 8;
}  // namespace

bool stepLengthCache::recall(double dt) {
  if (dt == current.dt) return true;
  for (const stepCacheEntry& e : mKept) {
    if (e.dt == dt) {
      current = e;
      return true;
    }
  }
  return false;
}

void stepLengthCache::remember() {
  const double dt = current.dt;
  const auto seen = std::find(mSeen.begin(), mSeen.end(), dt);
  if (seen == mSeen.end()) {
    if (mSeen.size() == kSeenLengths) mSeen.erase(mSeen.begin());
    mSeen.push_back(dt);
  } else if (mKept.size() < kCachedLengths) {
    mSeen.erase(seen);
    mKept.push_back(current);
  }
}

void stepLengthCache::storeCompleted() {
  for (stepCacheEntry& e : mKept) {
    if (e.dt != current.dt) continue;
    e.terms = current.terms;
    e.seriesD = current.seriesD;
    e.seriesDD = current.seriesDD;
    e.seriesStateOnly = current.seriesStateOnly;
    return;
  }
}
