#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavrin::ort {

// A 64-bit checksum of bytes fed in pieces of any size. It catches a file cut short, extended
// or partly overwritten; it is no defence against someone who forges a file to match it.
class Checksum {
 public:
  void add(const char* data, std::size_t size);
  std::uint64_t value() const;

 private:
  void block(const char* data);

  std::array<std::uint64_t, 4> lanes_{0x60ea27eeadc0b5d6ULL, 0xc2b2ae3d27d4eb4fULL, 0x0ULL, 0x61c8864e7a143579ULL};
  std::array<char, 32> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

// Brings a file into the page cache in base (4 KB) pages, after dropping whatever of it is cached
// and mapped by nobody. Weights mapped from large page-cache folios ran 15-20% slower per session
// run than the same bytes in base pages on the machines we measured, and a freshly written or
// sequentially read file lands in large folios. Pages another process has mapped stay as they are.
// Every byte read is added to `sum` when one is given (the file is read whole either way).
// Returns an empty string on success, else why it failed (the file is then simply used as it is).
std::string cache_in_base_pages(const std::filesystem::path& file, Checksum* sum = nullptr);

}  // namespace tavrin::ort
