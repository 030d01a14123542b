// Windows icons: the largest entry of the directory, stored as PNG or as a DIB
// with an AND mask; among entries of that size the deepest, then the first.
#include <cstdint>
#include <cstring>
#include <string>

#include "src/visual/image/dib.h"
#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::uint64_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

ImageError fail(const std::string& why) { return ImageError("ICO: " + why); }

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool is_png(std::span<const std::uint8_t> entry) {
  return entry.size() >= sizeof kPngSignature && std::memcmp(entry.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// Bits per pixel as the entry itself states them (the directory's field is
// often 0): a PNG's from its IHDR, a DIB's from its info header; 0 if unknown.
std::uint64_t depth(std::span<const std::uint8_t> entry) {
  if (is_png(entry)) {
    if (entry.size() < 26) return 0;
    const std::uint64_t bits = entry[24];
    switch (entry[25]) {
      case 2: return 3 * bits;
      case 4: return 2 * bits;
      case 6: return 4 * bits;
      default: return bits;  // grey, or palette indices
    }
  }
  return entry.size() >= 16 ? le16(entry, 14) : 0;
}

}  // namespace

Image decode_ico(std::span<const std::uint8_t> bytes, const Limits& limits) {
  const std::uint64_t size = bytes.size();
  if (size < 4 || le16(bytes, 0) != 0 || le16(bytes, 2) != 1) throw fail("the icon signature is missing");
  if (size < 6) throw fail("the file ends inside the icon header");
  const std::uint64_t count = le16(bytes, 4);
  if (count == 0) throw fail("the icon has no images");
  const std::uint64_t table_end = 6 + 16 * count;
  if (size < table_end) throw fail("the file ends inside the icon directory");

  std::uint64_t best = 0, best_area = 0, best_depth = 0, best_offset = 0, best_size = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t e = 6 + 16 * i;
    const std::uint64_t w = bytes[e] == 0 ? 256 : bytes[e];
    const std::uint64_t h = bytes[e + 1] == 0 ? 256 : bytes[e + 1];
    const std::uint64_t length = le32(bytes, e + 8), offset = le32(bytes, e + 12);
    if (length == 0 || offset < table_end || offset > size || size - offset < length) {
      throw fail("entry " + std::to_string(i + 1) + " (" + std::to_string(length) + " bytes at offset " +
                 std::to_string(offset) + ") lies outside the file");
    }
    const std::uint64_t bits = depth(bytes.subspan(offset, length));
    if (w * h > best_area || (w * h == best_area && bits > best_depth)) {
      best = i;
      best_area = w * h;
      best_depth = bits;
      best_offset = offset;
      best_size = length;
    }
  }

  const auto entry = bytes.subspan(best_offset, best_size);
  if (is_png(entry)) {
    try {
      return decode_png(entry, limits);
    } catch (const SizeRefused&) {
      throw;
    } catch (const ImageError& e) {
      throw fail("entry " + std::to_string(best + 1) + ": " + e.what());
    }
  }
  return decode_dib(entry, 0, std::nullopt, true, "ICO", limits);
}

}  // namespace tavrin::visual::image
