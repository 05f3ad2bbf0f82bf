// Step length -> position of its tape entry, for the lengths seen lately: a direct-mapped table
// on the bits of the length, of a fixed size that stays in the cache. A length whose slot
// another one took since gets an entry of its own again, which costs one more mapping of its
// adjoints and changes nothing else (the mappings are linear); a table of every length would
// miss the cache on each step of an irregular series, whose lengths are all new. Clearing it
// is one increment: a slot holds a key only if it was written in the current generation.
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
    const slot& x = mSlots[home(dt)];
    return x.generation == mGeneration && x.dt == dt ? x.at : none;
  }

  // Stores dt in its slot, in place of any length there.
  void insert(double dt, std::size_t at) {
    if (dt != dt) return;
    if (mSlots.empty()) mSlots.assign(kSlots, slot{0.0, 0, 0});
    mSlots[home(dt)] = slot{dt, static_cast<std::uint32_t>(at), mGeneration};
  }

  void clear() {
    if (++mGeneration != 0) return;
    // the generations went round: every slot is free again
    for (slot& x : mSlots) x.generation = 0;
    mGeneration = 1;
  }

  std::size_t bytes() const { return mSlots.capacity() * sizeof(slot); }

 private:
  // 16 bytes; 4096 of them (64 KiB) keep the lengths of a regular series with room to spare.
  // Positions fit in 32 bits (a tape of 2^32 lengths would not fit in memory).
  struct slot {
    double dt;
    std::uint32_t at;
    std::uint32_t generation;
  };
  static constexpr std::size_t kSlots = 4096;

  static std::size_t home(double dt) {
    if (dt == 0) dt = 0.0;  // -0 and +0 are one length
    std::uint64_t bits;
    std::memcpy(&bits, &dt, sizeof bits);
    bits ^= bits >> 33;
    bits *= 0xff51afd7ed558ccdULL;
    bits ^= bits >> 33;
    return static_cast<std::size_t>(bits) & (kSlots - 1);
  }

  std::vector<slot> mSlots;  // kSlots once a length was stored
  std::uint32_t mGeneration = 1;  // slots of other generations are free
};

#endif
