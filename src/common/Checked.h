// Bounds-checked element reads of per-observation vectors, raising the same text the R interface
// layer uses for an out-of-range vector index, so errors read alike whichever layer finds them.
#ifndef VELMORA_COMMON_CHECKED_H
#define VELMORA_COMMON_CHECKED_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

inline std::string indexOutOfBoundsText(std::size_t index, std::size_t extent) {
  return "Index out of bounds: [index=" + std::to_string(index) + "; extent=" +
         std::to_string(extent) + "].";
}

template <typename T>
const T& checkedAt(const std::vector<T>& v, std::size_t j) {
  if (j >= v.size()) throw std::out_of_range(indexOutOfBoundsText(j, v.size()));
  return v[j];
}

}  // namespace velmora

#endif
