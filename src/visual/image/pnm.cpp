// Netpbm: PBM, PGM and PPM in their plain (P1–P3) and raw (P4–P6) forms, and PAM (P7).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

// Returns the error instead of throwing it. Callers write "throw fail(...)", which lets both
// compiler and reader see that control ends there.
ImageError fail(const std::string& why) { return ImageError("PNM: " + why); }

// A fixed set of characters, independent of the locale. The unsigned parameter keeps bytes from
// 0x80 up from turning negative.
bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A cursor over bytes it does not own; they must outlive it and the views line() returns. peek,
// next and seek check nothing, so callers test at_end or the remaining length first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::size_t pos() const { return p_; }
  void seek(std::size_t p) { p_ = p; }
  bool at_end() const { return p_ >= b_.size(); }
  std::uint8_t peek() const { return b_[p_]; }
  std::uint8_t next() { return b_[p_++]; }
  // Relies on the position never passing the end; otherwise the subtraction would wrap to a huge
  // count.
  std::size_t left() const { return b_.size() - p_; }

  // White space and "#" comments (to the end of the line).
  void skip_space() {
    // A comment is skipped up to its line break, which the next round then takes as white space.
    while (p_ < b_.size()) {
      if (is_space(b_[p_])) {
        ++p_;
      } else if (b_[p_] == '#') {
        while (p_ < b_.size() && b_[p_] != '\n' && b_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
  }

  // A decimal number ending at white space, a comment or the end of the data; at most `max`.
  std::uint64_t number(const char* what, std::uint64_t max) {
    skip_space();
    if (at_end()) throw fail(std::string("the file ends before the ") + what);
    if (!is_digit(b_[p_])) throw fail(std::string("the ") + what + " is not a number");
    std::uint64_t v = 0;
    while (p_ < b_.size() && is_digit(b_[p_])) {
      v = v * 10 + (b_[p_++] - '0');
      // Checking after each digit keeps v from overflowing: with a maximum of at most 0xffffffff,
      // the next step stays below 2^36.
      if (v > max) throw fail(std::string("the ") + what + " is larger than " + std::to_string(max));
    }
    // The terminator is tested but not consumed, because decode_pnm still has to find the white
    // space between a raw header and its samples. "12a" is refused.
    if (p_ < b_.size() && !is_space(b_[p_]) && b_[p_] != '#')
      throw fail(std::string("the ") + what + " is not a number");
    return v;
  }

  // One line of a PAM header, without its line break.
  std::string_view line() {
    const std::size_t start = p_;
    while (p_ < b_.size() && b_[p_] != '\n') ++p_;
    const std::string_view text(reinterpret_cast<const char*>(b_.data()) + start, p_ - start);
    // Steps over the line break only if there is one. After the ENDHDR line the cursor therefore
    // stands on the first sample byte.
    if (p_ < b_.size()) ++p_;
    return text;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t p_ = 0;
};

// Also keeps row sizes within 64 bits: 2^32 pixels × 4 channels × 2 bytes is 2^35.
constexpr std::uint64_t kMaxDimension = 0xffffffff;

struct Header {
  std::uint64_t width = 0, height = 0, depth = 0, maxval = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<std::uint8_t>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<std::uint8_t>(s.back()))) s.remove_suffix(1);
  return s;
}

// Called just after "P7", so the first line read is the empty rest of the signature line and is
// skipped. The keys may come in any order, but each of the four numbers must appear exactly once.
Header read_pam_header(Reader& r) {
  Header h;
  std::string tupltype;
  bool seen[4] = {};
  for (;;) {
    if (r.at_end()) throw fail("the file ends before ENDHDR");
    const std::string_view text = trim(r.line());
    if (text.empty() || text.front() == '#') continue;
    const std::size_t gap = text.find_first_of(" \t");
    const std::string_view key = text.substr(0, gap);
    // Without a gap the key is the whole line. substr(npos) would throw std::out_of_range, hence
    // the separate case.
    const std::string_view value = gap == std::string_view::npos ? std::string_view() : trim(text.substr(gap));
    if (key == "ENDHDR") break;
    if (key == "TUPLTYPE") {
      // Repeated TUPLTYPE lines are joined with a space, so "RGB" and "X" become "RGB X", which
      // matches no known type.
      if (!tupltype.empty()) tupltype += ' ';
      tupltype += value;
      continue;
    }
    static constexpr std::string_view kKeys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::size_t k = 0;
    while (k < 4 && key != kKeys[k]) ++k;
    if (k == 4) throw fail("unknown PAM header line \"" + std::string(key.substr(0, 32)) + "\"");
    if (seen[k]) throw fail("PAM header line " + std::string(key) + " appears twice");
    seen[k] = true;
    std::uint64_t v = 0;
    if (value.empty()) throw fail("the " + std::string(key) + " is not a number");
    // The whole value must be digits, so "3 4" is refused at its space.
    for (const char c : value) {
      if (!is_digit(static_cast<std::uint8_t>(c))) throw fail("the " + std::string(key) + " is not a number");
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > kMaxDimension) throw fail("the " + std::string(key) + " is too large");
    }
    (k == 0 ? h.width : k == 1 ? h.height : k == 2 ? h.depth : h.maxval) = v;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (!seen[k])
      throw fail("the PAM header has no " + std::string(k == 0   ? "WIDTH"
                                                        : k == 1 ? "HEIGHT"
                                                        : k == 2 ? "DEPTH"
                                                                 : "MAXVAL"));
  }
  if (h.depth < 1 || h.depth > 4) throw fail("the PAM depth " + std::to_string(h.depth) + " is not between 1 and 4");
  struct Known {
    std::string_view name;
    std::uint64_t depth;
  };
  // A type not listed here is accepted with any depth from 1 to 4.
  static constexpr Known kTypes[] = {{"BLACKANDWHITE", 1},       {"GRAYSCALE", 1},       {"RGB", 3},
                                     {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4}};
  for (const Known& known : kTypes) {
    if (tupltype == known.name && h.depth != known.depth) {
      throw fail("the PAM tuple type " + tupltype + " does not have depth " + std::to_string(h.depth));
    }
  }
  // With a maximum of 1, scale turns 1 into 255, so 1 is white here, the reverse of P1 and P4.
  if (tupltype.starts_with("BLACKANDWHITE") && h.maxval != 1) throw fail("a BLACKANDWHITE PAM must have MAXVAL 1");
  return h;
}

}  // namespace

// The order matters: header, size limit, length of the remaining data, and only then the
// allocation and the rows. Bytes after the last row are ignored.
Image decode_pnm(std::span<const std::uint8_t> bytes, const Limits& limits) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7') {
    throw fail("the signature (P1 to P7) is missing");
  }
  const int kind = bytes[1] - '0';
  Reader r(bytes);
  r.seek(2);
  if (r.at_end() || (!is_space(r.peek()) && r.peek() != '#'))
    throw fail("the signature is not followed by white space");

  Header h;
  const bool bitmap = kind == 1 || kind == 4;
  if (kind == 7) {
    h = read_pam_header(r);
  } else {
    h.width = r.number("width", kMaxDimension);
    h.height = r.number("height", kMaxDimension);
    h.depth = kind == 3 || kind == 6 ? 3 : 1;
    h.maxval = bitmap ? 1 : r.number("maximum value", 65535);
  }
  // Zero would divide by zero in scale. The upper bound matters for PAM, whose header reader
  // allows larger numbers.
  if (h.maxval < 1 || h.maxval > 65535)
    throw fail("the maximum value " + std::to_string(h.maxval) + " is not between 1 and 65535");

  Image image;
  image.width = h.width;
  image.height = h.height;
  image.channels = h.depth;
  image.type = h.maxval > 255 ? SampleType::U16 : SampleType::U8;
  const std::uint64_t sample_bytes = h.maxval > 255 ? 2 : 1;
  // Must come before the divisions by row_samples and row_bytes below.
  if (h.width == 0 || h.height == 0) {
    throw fail("the image is " + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels");
  }
  try {
    check_header(limits, h.width, h.height, h.depth, sample_bytes);
  } catch (const SizeRefused&) {
    // Passed on unchanged so that callers can still recognise the type; other errors get the
    // format's name in front.
    throw;
  } catch (const ImageError& e) {
    throw fail(e.what());
  }

  const bool plain = kind <= 3;
  const std::uint64_t row_samples = h.width * h.depth;
  // P4 packs eight pixels to a byte and pads each row to a whole byte: 10 pixels take 2 bytes.
  const std::uint64_t row_bytes = kind == 4 ? (h.width + 7) / 8 : row_samples * sample_bytes;
  if (!plain && kind != 7) {
    // Exactly one white space character separates the header from raw samples.
    if (r.at_end() || !is_space(r.peek())) throw fail("the header is not followed by white space");
    // Skips one byte only, since a raw sample may itself have the value of a space or line break.
    // PAM needs no skip because line() consumed the break.
    r.next();
  }
  // A plain sample takes at least one character: a cheap refusal before a large allocation.
  if (plain && r.left() / row_samples < h.height) throw fail("the pixel data ends before the last row");
  // Dividing avoids a product that could overflow. With 20 bytes left and 9 per row, two rows are
  // whole and the message names row 3.
  if (!plain && r.left() / row_bytes < h.height) {
    throw fail("the pixel data ends before row " + std::to_string(r.left() / row_bytes + 1));
  }
  allocate(image);

  const std::uint64_t full = h.maxval > 255 ? 65535 : 255;
  const auto scale = [&](std::uint64_t v, std::uint64_t row) -> std::uint64_t {
    if (v > h.maxval) {
      throw fail("a sample in row " + std::to_string(row + 1) + " (" + std::to_string(v) +
                 ") exceeds the maximum value " + std::to_string(h.maxval));
    }
    // Rounds to nearest: 7 of 15 gives (7 × 255 + 7) / 15 = 119, and 500 of 1000 gives (500 ×
    // 65535 + 500) / 1000 = 32768.
    return h.maxval == full ? v : (v * full + h.maxval / 2) / h.maxval;
  };
  const auto store = [&](std::uint64_t i, std::uint64_t v) {
    if (image.type == SampleType::U8) {
      image.u8[i] = static_cast<std::uint8_t>(v);
    } else {
      image.u16[i] = static_cast<std::uint16_t>(v);
    }
  };

  for (std::uint64_t y = 0; y < h.height; ++y) {
    const std::uint64_t base = y * row_samples;
    if (kind == 4) {
      for (std::uint64_t x = 0; x < h.width; ++x) {
        // The highest bit is the leftmost pixel: x = 9 reads bit 6 of the row's second byte. A set
        // bit is black.
        const unsigned bit = (bytes[r.pos() + x / 8] >> (7 - x % 8)) & 1u;
        store(base + x, bit != 0 ? 0 : 255);
      }
      r.seek(r.pos() + row_bytes);
    } else if (kind == 1) {
      for (std::uint64_t x = 0; x < h.width; ++x) {
        r.skip_space();
        if (r.at_end()) throw fail("the pixel data ends before row " + std::to_string(y + 1) + " is complete");
        // P1 samples may stand without separators, as in "0101", so they are read one character at
        // a time and not by number().
        const std::uint8_t c = r.next();
        if (c != '0' && c != '1') throw fail("a PBM sample in row " + std::to_string(y + 1) + " is not 0 or 1");
        store(base + x, c == '1' ? 0 : 255);
      }
    } else if (plain) {
      for (std::uint64_t i = 0; i < row_samples; ++i) {
        r.skip_space();
        if (r.at_end()) throw fail("the pixel data ends before row " + std::to_string(y + 1) + " is complete");
        // The bound is one above the largest maximum value, so 65536 still reaches scale and gets
        // the message that names the row.
        store(base + i, scale(r.number("sample", 65536), y));
      }
    } else if (h.maxval == 255) {
      // No scaling or range check is needed, as a byte cannot exceed 255.
      std::memcpy(image.u8.data() + base, bytes.data() + r.pos(), row_samples);
      r.seek(r.pos() + row_bytes);
    } else {
      for (std::uint64_t i = 0; i < row_samples; ++i) {
        const std::size_t at = r.pos() + i * sample_bytes;
        // Two-byte samples are big-endian: 0x12 0x34 is 0x1234. The length check above guarantees
        // the second byte.
        const std::uint64_t v = sample_bytes == 1 ? bytes[at] : (std::uint64_t{bytes[at]} << 8 | bytes[at + 1]);
        store(base + i, scale(v, y));
      }
      r.seek(r.pos() + row_bytes);
    }
  }
  return image;
}

}  // namespace tavrin::visual::image
