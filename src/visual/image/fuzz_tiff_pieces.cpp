// libFuzzer target for the strip and tile paths of the TIFF decoder. The input
// describes a layout rather than a file, so that mutations reach the pieces
// instead of dying in the directory parser:
//   u16 width, u16 height, u32 tile width or rows per strip, u32 tile length,
//   u8 flags (1 tiled, 2 planar, 4 deflate the data here, 8 predictor),
//   u8 samples, u8 bits, u8 photometric, u8 compression, u8 sample format,
//   u8 extra sample, u8 how the byte counts are set; then the pieces' data.
// Any input must end in an image or an ImageError.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/visual/image/image.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint64_t take(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i, ++at) v |= std::uint64_t{at < size ? data[at] : std::uint8_t{0}} << (8 * i);
    return v;
  }
};

// A value with kInData set is an offset into the pieces' data.
constexpr std::uint64_t kInData = 1ull << 32;

struct Entry {
  std::uint16_t tag, type;
  std::vector<std::uint64_t> values;
};

void put(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A little-endian file: header, one directory, the arrays that do not fit in
// their entries, then the pieces' data.
std::vector<std::uint8_t> write_tiff(std::vector<Entry> entries, std::span<const std::uint8_t> data) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  const std::uint32_t ifd_end = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
  std::uint32_t extra = ifd_end;
  for (const Entry& e : entries) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(e.values.size()) * (e.type == 3 ? 2 : 4);
    if (bytes > 4) extra += bytes;
  }
  const std::uint64_t data_at = extra;
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
  put(out, 8, 4);
  put(out, entries.size(), 2);
  std::vector<std::uint8_t> arrays;
  for (Entry& e : entries) {
    for (std::uint64_t& v : e.values) {
      if ((v & kInData) != 0) v = data_at + (v & 0xffffffffu);
    }
    const std::size_t width = e.type == 3 ? 2 : 4;
    put(out, e.tag, 2);
    put(out, e.type, 2);
    put(out, e.values.size(), 4);
    if (e.values.size() * width > 4) {
      put(out, ifd_end + arrays.size(), 4);
      for (const std::uint64_t v : e.values) put(arrays, v, width);
    } else {
      std::size_t used = 0;
      for (const std::uint64_t v : e.values) put(out, v, width), used += width;
      put(out, 0, 4 - used);
    }
  }
  put(out, 0, 4);
  out.insert(out.end(), arrays.begin(), arrays.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  Reader r{input, size};
  const auto width = static_cast<std::uint32_t>(r.take(2));
  const auto height = static_cast<std::uint32_t>(r.take(2));
  const auto piece_w = static_cast<std::uint32_t>(r.take(4));
  const auto piece_h = static_cast<std::uint32_t>(r.take(4));
  const auto flags = static_cast<unsigned>(r.take(1));
  const auto samples = static_cast<std::uint32_t>(1 + r.take(1) % 6);
  constexpr std::array<std::uint32_t, 7> kBits = {1, 2, 4, 8, 16, 32, 64};
  const std::uint32_t bits = kBits[r.take(1) % kBits.size()];
  constexpr std::array<std::uint32_t, 6> kPhotometric = {0, 1, 2, 3, 5, 6};
  const std::uint32_t photometric = kPhotometric[r.take(1) % kPhotometric.size()];
  constexpr std::array<std::uint32_t, 4> kCompression = {1, 5, 8, 32773};
  const std::uint32_t compression = kCompression[r.take(1) % kCompression.size()];
  const auto sample_format = static_cast<std::uint32_t>(1 + r.take(1) % 3);
  const auto extra = static_cast<std::uint32_t>(r.take(1) % 3);
  const auto counts = static_cast<unsigned>(r.take(1) % 3);

  // As many pieces as libtiff will expect, within reason.
  const bool tiled = (flags & 1) != 0;
  const bool planar = (flags & 2) != 0 && samples > 1;
  const std::uint64_t w = std::max<std::uint32_t>(width, 1), h = std::max<std::uint32_t>(height, 1);
  const std::uint64_t pw = std::max<std::uint32_t>(piece_w, 1), ph = std::max<std::uint32_t>(piece_h, 1);
  std::uint64_t pieces = tiled ? ((w + pw - 1) / pw) * ((h + ph - 1) / ph) : (h + pw - 1) / pw;
  if (planar) pieces *= samples;
  pieces = std::clamp<std::uint64_t>(pieces, 1, 1024);
  std::vector<std::uint64_t> offsets, byte_counts;
  if (counts == 2) {
    // Counts from the input, past the end of the file or not.
    for (std::uint64_t i = 0; i < pieces; ++i) byte_counts.push_back(r.take(4));
  }

  std::span<const std::uint8_t> payload(input + std::min(r.at, size), size - std::min(r.at, size));
  // The data split evenly, or every piece all of it; with flag 4 and deflate,
  // each piece's share deflated on its own, so that the pieces decode.
  const bool deflate = (flags & 4) != 0 && compression == 8;
  const std::uint64_t share = counts == 0 ? payload.size() / pieces : payload.size();
  std::vector<std::uint8_t> deflated;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    std::uint64_t stored = share;
    if (deflate && (i == 0 || counts == 0)) {
      const auto raw = payload.subspan(counts == 0 ? i * share : 0, share);
      uLongf n = compressBound(static_cast<uLong>(raw.size()));
      const std::size_t before = deflated.size();
      deflated.resize(before + n);
      if (compress(deflated.data() + before, &n, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) return 0;
      deflated.resize(before + n);
      at = before;
      stored = n;
    } else if (deflate) {
      stored = deflated.size();
    } else {
      at = counts == 0 ? i * share : 0;
    }
    offsets.push_back(kInData + at);
    if (counts != 2) byte_counts.push_back(stored);
  }
  if (deflate) payload = deflated;

  std::vector<Entry> entries = {
      {256, 4, {width}},
      {257, 4, {height}},
      {258, 3, std::vector<std::uint64_t>(samples, bits)},
      {259, 3, {compression}},
      {262, 3, {photometric}},
      {277, 3, {samples}},
      {284, 3, {planar ? 2u : 1u}},
      {339, 3, std::vector<std::uint64_t>(samples, sample_format)},
  };
  if ((flags & 8) != 0) entries.push_back({317, 3, {sample_format == 3 ? 3u : 2u}});
  if (extra != 0) entries.push_back({338, 3, {extra}});
  if (photometric == 3) {
    const std::uint32_t colours = bits <= 16 ? 1u << bits : 2;
    std::vector<std::uint64_t> map(3 * colours);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = i * 257 % 65536;
    entries.push_back({320, 3, map});
  }
  if (tiled) {
    entries.push_back({322, 4, {piece_w}});
    entries.push_back({323, 4, {piece_h}});
    entries.push_back({324, 4, offsets});
    entries.push_back({325, 4, byte_counts});
  } else {
    entries.push_back({273, 4, offsets});
    entries.push_back({278, 4, {piece_w}});
    entries.push_back({279, 4, byte_counts});
  }
  const std::vector<std::uint8_t> file = write_tiff(std::move(entries), payload);
  try {
    // Images stay small, so that each run is quick; pieces may claim anything.
    tavrin::visual::image::Limits limits;
    limits.max_pixels = 1u << 20;
    (void)tavrin::visual::image::decode_tiff(file, limits);
  } catch (const tavrin::visual::image::ImageError&) {
  }
  return 0;
}
