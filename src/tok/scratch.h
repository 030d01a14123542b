#pragma once

#include <cstddef>
#include <vector>

namespace tavrin::tok {

// Per-thread scratch vectors keep their room between calls, but not after a huge
// input: a worker thread should not hold tens of megabytes for the rest of its life.
inline constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

template <typename T>
void trim_scratch(std::vector<T>& v) {
  if (v.capacity() > kKeptScratch) std::vector<T>().swap(v);
}

}  // namespace tavrin::tok
