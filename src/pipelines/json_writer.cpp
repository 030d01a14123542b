#include "src/pipelines/json_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "src/pipelines/utf8.h"

namespace tavrin::pipelines {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPow10[] = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
    10000000000u, 100000000000u, 1000000000000u, 10000000000000u, 100000000000000u,
    1000000000000000u, 10000000000000000u, 100000000000000000u, 1000000000000000000u,
    10000000000000000000u};

int decimal_length(std::uint64_t v) {
  // bit_width * log10(2) is the length or one below it.
  const int guess = (static_cast<int>(std::bit_width(v | 1u)) * 1233) >> 12;
  return guess + ((v | 1u) >= kPow10[guess] ? 1 : 0);
}

// The four digits of v < 10000 at out.
void write4(char* out, std::uint32_t v) {
  std::memcpy(out, kDigitPairs + (v / 100) * 2, 2);
  std::memcpy(out + 2, kDigitPairs + (v % 100) * 2, 2);
}

// The eight digits of v < 10^8 at out, leading zeros included.
void write8(char* out, std::uint32_t v) {
  write4(out, v / 10000);
  write4(out + 4, v % 10000);
}

// Writes the decimal digits of v so that they end just before `end`. The
// chunks are independent, so the divisions do not wait on each other.
void write_digits(char* end, std::uint64_t v) {
  while (v >= 100000000u) {
    end -= 8;
    write8(end, static_cast<std::uint32_t>(v % 100000000u));
    v /= 100000000u;
  }
  auto w = static_cast<std::uint32_t>(v);
  while (w >= 100u) {
    end -= 2;
    std::memcpy(end, kDigitPairs + (w % 100u) * 2, 2);
    w /= 100u;
  }
  if (w >= 10u) {
    end -= 2;
    std::memcpy(end, kDigitPairs + w * 2, 2);
  } else {
    *--end = static_cast<char>('0' + w);
  }
}

char* write_exponent(char* out, int exponent) {
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  }
  const auto e = static_cast<std::uint64_t>(exponent);
  const int n = decimal_length(e);
  write_digits(out + n, e);
  return out + n;
}

using u128 = unsigned __int128;

struct Pow10 {
  std::uint64_t hi, lo;
  int exponent;
};
#include "src/pipelines/pow10_table.inc"

// Shortest round-trip digits of a nonzero finite float widened to double:
// value = digits * 10^exponent10. The double's rounding interval is computed
// in fixed point (64 fractional bits) at the scale where the value has 17
// integer digits; the table's rounding error is a few units of the last bit,
// so any decision that close to a boundary (exact ties, exact interval ends)
// returns false and is left to the general algorithm.
bool shortest_widened(float value, std::uint64_t& digits, int& zeros, int& scale) {
  constexpr std::uint64_t kEps = 1u << 10;
  const auto bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t m = bits & 0x7FFFFFu;
  const int biased = static_cast<int>((bits >> 23) & 0xFFu);
  int e = -149;
  if (biased != 0) {
    m |= 0x800000u;
    e = biased - 150;
  }
  const int width = static_cast<int>(std::bit_width(m));
  const int ulp_exponent = e + width - 53;  // the double's last-place exponent
  const bool narrow_below = (m & (m - 1)) == 0;  // powers of two: closer neighbour below

  // An estimate of floor(log10 value) that is never too high; the loop
  // corrects it (rarely needed, cheaper than settling it up front).
  const int log2 = e + width - 1;
  int p = 16 - ((log2 * 1262611) >> 22);
  u128 v = 0, w = 0;
  for (;;) {
    const Pow10& t = kPow10Table[p - kPow10Low];
    const u128 a_low = static_cast<u128>(m) * t.lo;
    const u128 b_high = static_cast<u128>(m) * t.hi;
    const u128 low = (b_high << 64) + a_low;
    const u128 high = (b_high >> 64) + (low < a_low ? 1u : 0u);
    const int shift = -(e + t.exponent + 64);
    v = (high << (128 - shift)) | (low >> shift);
    const int w_shift = -(t.exponent + ulp_exponent - 1 + 64);
    w = ((static_cast<u128>(t.hi) << 64) | t.lo) >> w_shift;
    if (static_cast<std::uint64_t>(v >> 64) < kPow10[17]) break;
    --p;
  }
  const u128 lo = v - (narrow_below ? w >> 1 : w);
  const u128 hi = v + w;
  const auto lo_frac = static_cast<std::uint64_t>(lo);
  const auto hi_frac = static_cast<std::uint64_t>(hi);
  if (lo_frac < kEps || lo_frac > ~kEps || hi_frac < kEps || hi_frac > ~kEps) return false;

  // Integers inside the interval: [a, b]. Find the largest j such that a
  // multiple of 10^j lies in it; r = floor(v / 10^j).
  std::uint64_t a = static_cast<std::uint64_t>(lo >> 64) + 1;
  std::uint64_t b = static_cast<std::uint64_t>(hi >> 64);
  std::uint64_t r = static_cast<std::uint64_t>(v >> 64);
  int j = 0;
  // Most values stop at 10^0 or 10^1: decide those two steps without
  // branching, and loop only for the rare rounder values.
  for (;;) {
    const std::uint64_t a1 = (a + 9) / 10, b1 = b / 10, r1 = r / 10;
    const std::uint64_t a2 = (a1 + 9) / 10, b2 = b1 / 10, r2 = r1 / 10;
    const bool one = a1 <= b1;
    const bool two = one && a2 <= b2;
    a = two ? a2 : one ? a1 : a;
    b = two ? b2 : one ? b1 : b;
    r = two ? r2 : one ? r1 : r;
    j += static_cast<int>(one) + static_cast<int>(two);
    if (!two) break;
  }
  // The candidates r and r + 1 (in units of 10^j): the nearest one inside.
  const bool below_ok = r >= a && r <= b;
  const bool above_ok = r + 1 >= a && r + 1 <= b;
  std::uint64_t chosen = below_ok ? r : r + 1;
  if (below_ok && above_ok) {
    const u128 unit = static_cast<u128>(kPow10[j]) << 64;
    const u128 below = v - (static_cast<u128>(r * kPow10[j]) << 64);
    const u128 above = unit - below;
    const u128 gap = below > above ? below - above : above - below;
    if (gap < kEps) return false;
    chosen = below < above ? r : r + 1;
  }
  digits = chosen;
  zeros = j;
  scale = p;
  return true;
}

// The 17 digits of v (10^16 <= v < 10^17) at out.
void write17(char* out, std::uint64_t v) {
  const std::uint64_t high = v / 100000000u;  // 9 digits
  const auto low = static_cast<std::uint32_t>(v % 100000000u);
  const auto top = static_cast<std::uint32_t>(high / 100000000u);
  out[0] = static_cast<char>('0' + top);
  write8(out + 1, static_cast<std::uint32_t>(high % 100000000u));
  write8(out + 9, low);
}

// Lays out value = digits * 10^k (digits without trailing zeros) the way
// Ryu's shortest printer does.
char* layout(char* out, std::uint64_t digits, int k) {
  const int length = decimal_length(digits);
  const int kk = length + k;  // 10^(kk-1) <= value < 10^kk

  if (k >= 0 && kk <= 16) {  // 1234e7 -> 12340000000.0
    write_digits(out + length, digits);
    std::memset(out + length, '0', static_cast<std::size_t>(kk - length));
    std::memcpy(out + kk, ".0", 2);
    return out + kk + 2;
  }
  if (kk > 0 && kk <= 16) {  // 1234e-2 -> 12.34
    write_digits(out + length + 1, digits);
    std::memmove(out, out + 1, static_cast<std::size_t>(kk));
    out[kk] = '.';
    return out + length + 1;
  }
  if (kk > -5 && kk <= 0) {  // 1234e-6 -> 0.001234
    const int offset = 2 - kk;
    std::memset(out, '0', static_cast<std::size_t>(offset));
    out[1] = '.';
    write_digits(out + offset + length, digits);
    return out + offset + length;
  }
  if (length == 1) {  // 1e30
    out[0] = static_cast<char>('0' + digits);
    out[1] = 'e';
    return write_exponent(out + 2, kk - 1);
  }
  // 1234e30 -> 1.234e33
  write_digits(out + length + 1, digits);
  out[0] = out[1];
  out[1] = '.';
  out[length + 1] = 'e';
  return write_exponent(out + length + 2, kk - 1);
}

}  // namespace

char* format_float(char* out, float value) {
  std::uint64_t digits = 0;
  int zeros = 0;
  int scale = 0;
  if (value == 0.0f || !shortest_widened(value, digits, zeros, scale)) {
    return format_double(out, static_cast<double>(value));
  }
  const int length = 17 - zeros;
  const std::uint64_t padded = digits * kPow10[zeros];  // 17 digits: the significant ones, then zeros
  const int kk = 17 - scale;                            // 10^(kk-1) <= |value| < 10^kk
  if (padded < kPow10[16] || padded >= kPow10[17] || kk <= -4 || kk > 16) {
    // Exponent forms and the rare rounding up to a power of ten.
    *out = '-';
    out += std::signbit(value) ? 1 : 0;
    return layout(out, digits, zeros - scale);
  }
  // Fixed-size copies from a scratch block: the block stores run past the
  // text's end, into the caller's slack.
  char scratch[32];
  write17(scratch, padded);
  std::memcpy(scratch + 17, "000000000000000", 15);
  *out = '-';
  out += std::signbit(value) ? 1 : 0;
  if (kk > 0) {  // 12.34, 1.0, 120.0: the padding zeros give the ".0"
    std::memcpy(out, scratch, 16);
    out[kk] = '.';
    std::memcpy(out + kk + 1, scratch + kk, 16);
    return out + kk + 1 + std::max(length - kk, 1);
  }
  // 0.001234
  std::memcpy(out, "0.000000", 8);
  std::memcpy(out + 2 - kk, scratch, 16);
  out[18 - kk] = scratch[16];
  return out + 2 - kk + length;
}

char* format_double(char* out, double v) {
  if (std::signbit(v)) *out++ = '-';
  if (v == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // fmt's Dragonbox: the shortest significand, trailing zeros removed.
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  return layout(out, dec.significand, dec.exponent);
}

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[kFloatBufferSize];
  out.append(buffer, format_float(buffer, value));
}

void append_u64(std::string& out, std::uint64_t value) {
  char buffer[20];
  const int n = decimal_length(value);
  write_digits(buffer + n, value);
  out.append(buffer, static_cast<std::size_t>(n));
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  std::size_t clean = 0;  // start of the bytes not yet copied
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20u && c < 0x80u && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80u) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n != 0) {
        i += n;
        continue;
      }
      // Invalid bytes: hand the rest to the lossy copier's rules, one sequence at a time.
      out.append(text.substr(clean, i - clean));
      std::size_t end = i + 1;
      while (end < text.size() && utf8_sequence_length(text, end) == 0 &&
             static_cast<unsigned char>(text[end]) >= 0x80u) {
        ++end;
      }
      append_utf8_lossy(out, text.substr(i, end - i));
      i = clean = end;
      continue;
    }
    out.append(text.substr(clean, i - clean));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xFu]};
        out.append(escape, 6);
      }
    }
    clean = ++i;
  }
  out.append(text.substr(clean));
  out += '"';
}

void append_rows(std::string& out, const Rows& rows) {
  std::size_t values = 0;
  for (const auto& row : rows) values += row.size();
  const std::size_t start = out.size();
  out.resize(start + 2 + rows.size() * 3 + values * (kMaxFloatChars + 1) + kFloatBufferSize);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r != 0) *p++ = ',';
    *p++ = '[';
    const auto& row = rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i != 0) *p++ = ',';
      if (std::isfinite(row[i])) {
        p = format_float(p, row[i]);
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
    }
    *p++ = ']';
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_shape(std::string& out, const Shape& shape) {
  out += '[';
  append_u64(out, shape[0]);
  out += ',';
  append_u64(out, shape[1]);
  out += ']';
}

std::string to_json(const EncodeResponse& response) {
  std::string out = "{\"outputs\":";
  append_rows(out, response.outputs);
  out += ",\"shape\":";
  append_shape(out, response.shape);
  out += ",\"text\":";
  append_json_string(out, response.text);
  out += ",\"took\":";
  append_u64(out, response.took);
  out += '}';
  return out;
}

std::string to_json(const EncodeLongResponse& response) {
  std::string out = "{\"outputs\":";
  append_rows(out, response.outputs);
  out += ",\"shape\":";
  append_shape(out, response.shape);
  out += ",\"texts\":[";
  for (std::size_t i = 0; i < response.texts.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, response.texts[i]);
  }
  out += "],\"took\":";
  append_u64(out, response.took);
  out += '}';
  return out;
}

std::string to_json(const EncodeLogitsResponse& response) {
  std::string out = "{\"logits\":";
  append_rows(out, response.logits);
  out += ",\"shape\":";
  append_shape(out, response.shape);
  out += ",\"text\":";
  append_json_string(out, response.text);
  out += ",\"took\":";
  append_u64(out, response.took);
  out += '}';
  return out;
}

namespace {
void append_entity(std::string& out, const EntityResponseItem& item) {
  out += "{\"id\":";
  append_u64(out, item.id);
  out += ",\"label\":";
  append_json_string(out, item.label);
  out += ",\"offset\":";
  append_shape(out, item.offset);
  out += ",\"score\":";
  append_float(out, item.score);
  out += ",\"text\":";
  append_json_string(out, item.text);
  out += '}';
}
}  // namespace

std::string to_json(const EntityResponseItem& item) {
  std::string out;
  append_entity(out, item);
  return out;
}

std::string to_json(const EncodeTokenClassificationResponse& response) {
  std::string out = "{\"entities\":[";
  for (std::size_t i = 0; i < response.entities.size(); ++i) {
    if (i != 0) out += ',';
    append_entity(out, response.entities[i]);
  }
  out += "],\"shape\":";
  append_shape(out, response.shape);
  out += ",\"text\":";
  append_json_string(out, response.text);
  out += ",\"took\":";
  append_u64(out, response.took);
  out += '}';
  return out;
}

std::string to_json(const QuestionAnsweringResponse& response) {
  std::string out = "{\"answer\":";
  append_json_string(out, response.answer);
  out += ",\"context\":";
  append_json_string(out, response.context);
  out += ",\"end_idx\":";
  append_u64(out, response.end_idx);
  out += ",\"question\":";
  append_json_string(out, response.question);
  out += ",\"score\":";
  append_float(out, response.score);
  out += ",\"start_idx\":";
  append_u64(out, response.start_idx);
  out += ",\"took\":";
  append_u64(out, response.took);
  out += '}';
  return out;
}

std::string to_json(const VisualResponse& response) {
  std::string out = "{\"outputs\":";
  append_rows(out, response.outputs);
  out += ",\"shape\":";
  append_shape(out, response.shape);
  out += ",\"took\":";
  append_u64(out, response.took);
  out += '}';
  return out;
}

}  // namespace tavrin::pipelines
