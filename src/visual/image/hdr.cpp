// Radiance RGBE pictures: text header, resolution line, flat or run-length scanlines.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

ImageError fail(const std::string& why) { return ImageError("Radiance HDR: " + why); }

// A cursor over the text part of the file. The views it returns point into the file's bytes and
// copy nothing, and once the resolution line has been read, pos() is the offset of the first pixel
// byte.
class Lines {
 public:
  explicit Lines(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  // The next line without its "\n"; the file must hold its line break.
  std::string_view next(const char* where) {
    const std::size_t start = p_;
    while (p_ < b_.size() && b_[p_] != '\n') ++p_;
    // A final line with no break is refused even when its text is complete.
    if (p_ == b_.size()) throw fail(std::string("the file ends inside the ") + where);
    std::string_view text(reinterpret_cast<const char*>(b_.data()) + start, p_ - start);
    ++p_;
    // Files with "\r\n" line ends work too: their blank line becomes empty here, which is what
    // ends the header loop in decode_hdr.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
  }
  std::size_t pos() const { return p_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t p_ = 0;
};

struct Axis {
  char name = 0;  // 'X' or 'Y'
  bool plus = false;
  std::uint64_t count = 0;
};

// "-Y 480 +X 640" and the other seven orientations.
bool parse_resolution(std::string_view s, Axis& major, Axis& minor) {
  // Each call consumes its part of s, so the second axis starts where the first stopped: after "-Y
  // 480" is read, " +X 640" remains.
  const auto axis = [&s](Axis& a) {
    if (s.size() < 3 || (s[0] != '+' && s[0] != '-') || (s[1] != 'X' && s[1] != 'Y') || s[2] != ' ') return false;
    a.plus = s[0] == '+';
    a.name = s[1];
    s.remove_prefix(3);
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      a.count = a.count * 10 + static_cast<std::uint64_t>(s[0] - '0');
      // Testing after each digit keeps the count below 2^32, so the next multiplication by ten
      // cannot overflow 64 bits.
      if (a.count > 0xffffffff) return false;
      s.remove_prefix(1);
    }
    return true;
  };
  if (!axis(major) || s.empty() || s[0] != ' ') return false;
  s.remove_prefix(1);
  // Text after the second number is refused, and so is one axis named twice, as in "-Y 4 +Y 4". A
  // count of 0 passes here and is refused later by check_header.
  return axis(minor) && s.empty() && major.name != minor.name;
}

// Mantissa times 2^(exponent - 136), without Radiance's half-step offset; 0 for exponent 0.
// Every product is exact in a float.
const std::array<float, 256> kExponent = [] {
  std::array<float, 256> table{};
  // For example, mantissa 128 with exponent 129 gives 128 * 2^-7 = 1.0.
  for (int e = 1; e < 256; ++e) table[static_cast<std::size_t>(e)] = std::ldexp(1.0f, e - 136);
  return table;
}();

}  // namespace

Image decode_hdr(std::span<const std::uint8_t> bytes, const Limits& limits) {
  Lines lines(bytes);
  static constexpr std::string_view kRadiance = "#?RADIANCE", kRgbe = "#?RGBE";
  // The prefix is tested before any search for a line break, so a file of another kind is told
  // that its signature is missing, not that its header is cut off.
  const std::string_view start(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 10));
  if (!start.starts_with(kRadiance) && !start.starts_with(kRgbe)) throw fail("the signature \"#?RADIANCE\" is missing");
  const std::string_view magic = lines.next("header");
  // The whole line must match: "#?RGBEx" passes the prefix test above and is refused here.
  if (magic != kRadiance && magic != kRgbe) throw fail("the first line is not \"#?RADIANCE\" or \"#?RGBE\"");
  for (;;) {
    const std::string_view line = lines.next("header");
    if (line.empty()) break;
    // Other header lines are skipped, and a header without a FORMAT line is read as RGBE.
    if (line.starts_with("FORMAT=")) {
      const std::string_view format = line.substr(7);
      if (format == "32-bit_rle_xyze") throw fail("XYZE colour data is not supported");
      if (format != "32-bit_rle_rgbe") throw fail("unknown pixel format \"" + std::string(format.substr(0, 40)) + "\"");
    }
  }
  Axis major, minor;
  const std::string_view resolution = lines.next("resolution line");
  if (!parse_resolution(resolution, major, minor)) {
    throw fail("the resolution line \"" + std::string(resolution.substr(0, 40)) + "\" is not understood");
  }

  Image image;
  // The major axis counts scanlines and the minor axis the pixels in each. "-Y 480 +X 640" is 480
  // scanlines of 640 pixels, "+X 640 -Y 480" is 640 scanlines of 480; both are 640 wide.
  image.width = major.name == 'Y' ? minor.count : major.count;
  image.height = major.name == 'Y' ? major.count : minor.count;
  image.channels = 3;
  image.type = SampleType::F32;
  try {
    check_header(limits, image.width, image.height, 3, 4);
  } catch (const SizeRefused&) {
    // SizeRefused is itself an ImageError, so it has to be caught first; the handler below would
    // turn it into a plain ImageError and lose the width and height.
    throw;
  } catch (const ImageError& e) {
    throw fail(e.what());
  }
  // Every scanline takes at least four bytes: a cheap refusal before a large allocation.
  if ((bytes.size() - lines.pos()) / 4 < major.count) throw fail("the pixel data ends before the last scanline");

  const std::uint64_t length = minor.count;
  std::vector<std::uint8_t> scan;  // R, G, B, E per pixel
  const std::size_t size = bytes.size();
  // Without `write` only the runs are followed: a first pass, so that data cut
  // short or broken costs no allocation (old-style repeats make a scanline of
  // any width a few bytes long).
  const auto walk = [&](bool write) {
    std::size_t p = lines.pos();
    for (std::uint64_t i = 0; i < major.count; ++i) {
      const auto ends = [&] { return fail("the pixel data ends in scanline " + std::to_string(i + 1)); };
      // Only lengths from 8 to 0x7fff can be run-length coded this way; for others the bytes 2, 2
      // are an ordinary pixel. p never passes size, so size - p cannot wrap.
      if (length >= 8 && length < 0x8000 && size - p >= 4 && bytes[p] == 2 && bytes[p + 1] == 2 &&
          bytes[p + 2] < 0x80) {
        // The length is stored high byte first: 2, 128 means 2 * 256 + 128 = 640.
        if ((std::uint64_t{bytes[p + 2]} << 8 | bytes[p + 3]) != length) {
          throw fail("scanline " + std::to_string(i + 1) + " gives the wrong length");
        }
        p += 4;
        // Each of the four components is run-length coded on its own.
        for (std::size_t c = 0; c < 4; ++c) {
          std::uint64_t j = 0;
          while (j < length) {
            if (p >= size) throw ends();
            const std::uint64_t code = bytes[p++];
            // Code 131 repeats the next byte 3 times, while code 3 is followed by 3 literal bytes;
            // 128 still means 128 literals.
            const std::uint64_t n = code > 128 ? code - 128 : code;
            // A zero count would make no progress, and a run past the scanline's end would write
            // outside scan.
            if (n == 0 || n > length - j)
              throw fail("a run in scanline " + std::to_string(i + 1) + " has the wrong length");
            if (code > 128) {
              if (p >= size) throw ends();
              if (write)
                for (std::uint64_t k = 0; k < n; ++k) scan[4 * (j + k) + c] = bytes[p];
              ++p;
            } else {
              if (size - p < n) throw ends();
              if (write)
                for (std::uint64_t k = 0; k < n; ++k) scan[4 * (j + k) + c] = bytes[p + k];
              p += n;
            }
            j += n;
          }
        }
      } else {
        // Flat pixels; (1, 1, 1, n) repeats the previous pixel, n scaled by 256 per repetition.
        std::uint64_t j = 0;
        // Counts of adjacent repeats add up, low byte first: (1, 1, 1, 4) and then (1, 1, 1, 1)
        // repeat 4 + 256 = 260 pixels. An ordinary pixel resets the scale.
        unsigned shift = 0;
        while (j < length) {
          if (size - p < 4) throw ends();
          if (bytes[p] == 1 && bytes[p + 1] == 1 && bytes[p + 2] == 1) {
            // There is no pixel before the first one, and the index j - 1 below would wrap.
            if (j == 0) throw fail("scanline " + std::to_string(i + 1) + " starts with a repeat");
            if (shift > 24) throw fail("a repeat in scanline " + std::to_string(i + 1) + " is too long");
            const std::uint64_t n = std::uint64_t{bytes[p + 3]} << shift;
            if (n > length - j) throw fail("a repeat in scanline " + std::to_string(i + 1) + " is too long");
            if (write) {
              for (std::uint64_t k = 0; k < n; ++k) {
                for (std::size_t c = 0; c < 4; ++c) scan[4 * (j + k) + c] = scan[4 * (j - 1) + c];
              }
            }
            j += n;
            shift += 8;
          } else {
            if (write)
              for (std::size_t c = 0; c < 4; ++c) scan[4 * j + c] = bytes[p + c];
            ++j;
            shift = 0;
          }
          p += 4;
        }
      }
      // In the first pass scan and the image's samples are still empty, so nothing below may run.
      if (!write) continue;
      for (std::uint64_t j = 0; j < length; ++j) {
        std::uint64_t x = 0, y = 0;
        if (major.name == 'Y') {
          // "-Y" stores the top row first. With "+Y" and 480 scanlines, scanline 0 lands in row
          // 479.
          y = major.plus ? major.count - 1 - i : i;
          x = minor.plus ? j : minor.count - 1 - j;
        } else {
          x = major.plus ? i : major.count - 1 - i;
          y = minor.plus ? minor.count - 1 - j : j;
        }
        float* out = image.f32.data() + (y * image.width + x) * 3;
        const std::uint8_t* rgbe = scan.data() + 4 * j;
        for (std::size_t c = 0; c < 3; ++c) out[c] = static_cast<float>(rgbe[c]) * kExponent[rgbe[3]];
      }
    }
  };
  // Both passes make the same checks, which depend on the bytes alone, so data that passes the
  // first cannot fail in the second. The two allocations must stay between them.
  walk(false);
  allocate(image);
  scan.resize(length * 4);
  walk(true);
  return image;
}

}  // namespace tavrin::visual::image
