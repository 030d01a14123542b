#pragma once
// SHA-256, fed in pieces as a download arrives: the Hub names each large file
// by this digest, so a transfer is checked without reading the file again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

class Sha256 {
 public:
  // `accelerated`: use the processor's SHA instructions when it has them (tests turn it off
  // to check the portable rounds against them).
  explicit Sha256(bool accelerated = true);
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Lower-case hexadecimal digest; the object is spent afterwards.
  std::string hex_digest();

 private:
  void compress(const unsigned char* blocks, std::size_t count);

  std::array<std::uint32_t, 8> state_;
  bool accelerated_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

// The digest of a whole file; empty when it cannot be read.
std::string sha256_of_file(const std::string& path);

}  // namespace tavrin
