// Step length -> position of its tape entry: open addressing on the bits of the length, linear
// probing. A node-based map would allocate once per new length, that is once per step of an
// irregular series; this table keeps its slots from series to series, and clearing it is one
// increment: a slot holds a key only if it was written in the current generation.
#ifndef VELMORA_FILTER_LENGTHINDEX_H
#define VELMORA_FILTER_LENGTHINDEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

class lengthIndex {
 public:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

  // The position stored for dt, or none. A NaN is never stored, so it is never found.
  std::size_t find(double dt) const {
    if (mSlots.empty()) return none;
    for (std::size_t s = home(dt);; s = (s + 1) & mask()) {
      const slot& x = mSlots[s];
      if (x.generation != mGeneration) return none;
      if (x.dt == dt) return x.at;
    }
  }

  // dt must not be stored yet.
  void insert(double dt, std::size_t at) {
    if (dt != dt) return;
    if (2 * (mCount + 1) > mSlots.size()) grow();
    place(dt, at);
    ++mCount;
  }

  void clear() {
    mCount = 0;
    if (++mGeneration != 0) return;
    // the generations went round: every slot is free again
    for (slot& x : mSlots) x.generation = 0;
    mGeneration = 1;
  }

  std::size_t bytes() const { return mSlots.capacity() * sizeof(slot); }

 private:
  // 16 bytes: an irregular series stores one length per step. Positions fit in 32 bits (a
  // tape of 2^32 lengths would not fit in memory).
  struct slot {
    double dt;
    std::uint32_t at;
    std::uint32_t generation;
  };

  std::size_t mask() const { return mSlots.size() - 1; }
  std::size_t home(double dt) const {
    if (dt == 0) dt = 0.0;  // -0 and +0 are one length
    std::uint64_t bits;
    std::memcpy(&bits, &dt, sizeof bits);
    bits ^= bits >> 33;
    bits *= 0xff51afd7ed558ccdULL;
    bits ^= bits >> 33;
    return static_cast<std::size_t>(bits) & mask();
  }
  void place(double dt, std::size_t at) {
    std::size_t s = home(dt);
    while (mSlots[s].generation == mGeneration) s = (s + 1) & mask();
    mSlots[s] = slot{dt, static_cast<std::uint32_t>(at), mGeneration};
  }
  void grow() {
    std::vector<slot> old;
    old.swap(mSlots);
    mSlots.assign(old.empty() ? 64 : 2 * old.size(), slot{0.0, 0, 0});
    for (const slot& x : old)
      if (x.generation == mGeneration) place(x.dt, x.at);
  }

  std::vector<slot> mSlots;     // size a power of two, at most half full
  std::size_t mCount = 0;       // keys of the current generation
  std::uint32_t mGeneration = 1;  // slots of other generations are free
};

#endif
