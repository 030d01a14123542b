#include "src/pipelines/json_writer.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/pipelines/utf8.h"

namespace tavrin::pipelines {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPow10[] = {1u,
                                    10u,
                                    100u,
                                    1000u,
                                    10000u,
                                    100000u,
                                    1000000u,
                                    10000000u,
                                    100000000u,
                                    1000000000u,
                                    10000000000u,
                                    100000000000u,
                                    1000000000000u,
                                    10000000000000u,
                                    100000000000000u,
                                    1000000000000000u,
                                    10000000000000000u,
                                    100000000000000000u,
                                    1000000000000000000u,
                                    10000000000000000000u};

int decimal_length(std::uint64_t v) {
  // bit_width * log10(2) is the length or one below it.
  const int guess = (static_cast<int>(std::bit_width(v | 1u)) * 1233) >> 12;
  return guess + ((v | 1u) >= kPow10[guess] ? 1 : 0);
}

// The four digits of v < 10000 at out.
void write4(char* out, std::uint32_t v) {
  std::memcpy(out, kDigitPairs + std::size_t{v / 100} * 2, 2);
  std::memcpy(out + 2, kDigitPairs + std::size_t{v % 100} * 2, 2);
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
    std::memcpy(end, kDigitPairs + std::size_t{w % 100u} * 2, 2);
    w /= 100u;
  }
  if (w >= 10u) {
    end -= 2;
    std::memcpy(end, kDigitPairs + std::size_t{w} * 2, 2);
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

struct ScaleEntry {
  std::uint64_t hi, lo;     // the multiplier 2^(e+64) * 10^p
  std::uint64_t half_frac;  // half the double's last place at scale p,
  std::uint32_t half_int;   // in 64.64 fixed point
  int p;
};
#include "src/pipelines/pow10_table.inc"

// Distance (in units of 2^-64) within which a fraction counts as a tie or an
// interval end: above the error of the fixed-point values, which is at most
// half the significand (the table's rounding) plus a unit or two.
constexpr std::uint64_t kEps = std::uint64_t{1} << 25;

// Shortest round-trip digits of a normal float widened to double:
// value = digits * 10^-scale with 10^15 < digits < 10^17. At that scale the
// double's last place lies in [1, 10), so its rounding interval (ends
// included: a widened float's double significand is even) holds at most one
// multiple of ten; that one is the shortest answer, otherwise the integer
// nearest the value is. Value and interval ends come from one table entry in
// 64.64 fixed point; any decision too close to call (exact ties, ends that
// are integers) returns false and goes to the general algorithm.
inline bool shortest_widened(std::uint32_t bits, std::uint64_t& digits, int& scale) {
  const std::uint32_t m = (bits & 0x7FFFFFu) | 0x800000u;
  const ScaleEntry& t = kScales[(bits >> 23) & 0xFFu];
  // v = m * 2^e * 10^p = m * t / 2^64 (m * t.hi fits in 64 bits), kept as
  // integer part and fraction: plain 64-bit words keep the registers free.
  const u128 product = static_cast<u128>(m) * t.lo;
  const auto fraction = static_cast<std::uint64_t>(product);
  const std::uint64_t integer = static_cast<std::uint64_t>(product >> 64) + m * t.hi;
  // Below a power of two the gap to the next smaller double is half as wide.
  const bool narrow = m == 0x800000u;
  const std::uint64_t below_frac = narrow ? (t.half_frac >> 1) | (std::uint64_t{t.half_int} << 63) : t.half_frac;
  const std::uint64_t below_int = t.half_int >> static_cast<int>(narrow);
  std::uint64_t lower_frac = 0, upper_frac = 0;
  const bool borrow = __builtin_sub_overflow(fraction, below_frac, &lower_frac);
  const bool carry = __builtin_add_overflow(fraction, t.half_frac, &upper_frac);
  const std::uint64_t lower_int = integer - below_int - borrow;
  const std::uint64_t upper_int = integer + t.half_int + carry;

  const auto near_integer = [](std::uint64_t frac) { return frac + kEps < 2 * kEps; };
  if (near_integer(lower_frac) | near_integer(upper_frac) | near_integer(fraction ^ (std::uint64_t{1} << 63))) {
    return false;
  }
  const std::uint64_t ten = upper_int / 10 * 10;  // largest multiple of ten <= upper
  std::uint64_t nearest = integer + (fraction >> 63);
  nearest += static_cast<std::uint64_t>(nearest <= lower_int);  // only the narrow side below a power of two
  // Which one wins is data-dependent: select without a branch.
  const std::uint64_t take_ten = 0 - static_cast<std::uint64_t>(ten > lower_int);
  digits = nearest ^ ((nearest ^ ten) & take_ten);
  scale = t.p;
  return true;
}

// The sixteen decimal digits of a < 10^8 then b < 10^8 as byte values 0..9,
// in text order: halves, pairs, then single digits, split in parallel lanes.
#if defined(__SSE2__)
using Digits16 = __m128i;

Digits16 digit_bytes16(std::uint32_t a, std::uint32_t b) {
  const __m128i x = _mm_set_epi64x(static_cast<std::int64_t>(b), static_cast<std::int64_t>(a));
  const __m128i q = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
  const __m128i r = _mm_sub_epi64(x, _mm_mul_epu32(q, _mm_set1_epi32(10000)));
  const __m128i fours = _mm_or_si128(q, _mm_slli_epi64(r, 32));  // 32-bit lanes below 10^4
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
  const __m128i pairs = _mm_or_si128(
      hundreds, _mm_slli_epi32(_mm_sub_epi16(fours, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100))), 16));
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  return _mm_or_si128(tens, _mm_slli_epi16(_mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10))), 8));
}

int trailing_zero_digits(Digits16 d) {
  const auto nonzero = ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128()))) & 0xFFFFu;
  return std::countl_zero(nonzero) - 16;
}

void text_words(Digits16 d, std::uint64_t& first, std::uint64_t& second) {
  const __m128i text = _mm_add_epi8(d, _mm_set1_epi8('0'));
  first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(text));
  second = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));
}
#else
struct Digits16 {
  std::uint64_t first, second;
};

std::uint64_t digit_bytes8(std::uint32_t v) {
  std::uint64_t x = (v / 10000u) | (static_cast<std::uint64_t>(v % 10000u) << 32);
  const std::uint64_t hundreds = ((x * 10486u) >> 20) & 0x0000007F0000007Fu;
  x = hundreds | ((x - 100u * hundreds) << 16);
  const std::uint64_t tens = ((x * 103u) >> 10) & 0x000F000F000F000Fu;
  return tens | ((x - 10u * tens) << 8);
}

Digits16 digit_bytes16(std::uint32_t a, std::uint32_t b) { return {digit_bytes8(a), digit_bytes8(b)}; }

int trailing_zero_digits(Digits16 d) {  // zero bytes at the top of the last word, then the first
  return d.second != 0 ? std::countl_zero(d.second) / 8 : 8 + std::countl_zero(d.first) / 8;
}

void text_words(Digits16 d, std::uint64_t& first, std::uint64_t& second) {
  first = d.first + 0x3030303030303030u;
  second = d.second + 0x3030303030303030u;
}
#endif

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

// Kept out of line so that the common path stays small and needs few registers.
[[gnu::noinline, gnu::cold]] char* format_widened_slow(char* out, float value) {
  return format_double(out, static_cast<double>(value));
}

// value = digits * 10^k for a 17-digit `digits`, with an exponent.
[[gnu::noinline, gnu::cold]] char* format_exponent_form(char* out, std::uint64_t digits, int k) {
  while (digits % 10 == 0) {
    digits /= 10;
    ++k;
  }
  return layout(out, digits, k);
}

inline char* format_finite(char* out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  std::uint64_t digits = 0;
  int scale = 0;
  // Zero and subnormals (rare) take the general path.
  if ((bits & 0x7F800000u) == 0 || !shortest_widened(bits, digits, scale)) {
    return format_widened_slow(out, value);
  }
  // Pad 16 digits to 17 so that the layout below has one digit count.
  const bool sixteen = digits < kPow10[16];
  digits *= 1u + 9u * static_cast<unsigned>(sixteen);
  const int kk = 17 - scale - static_cast<int>(sixteen);  // 10^(kk-1) <= |value| < 10^kk
  *out = '-';
  out += bits >> 31;
  if (kk < -3 || kk > 16) [[unlikely]]
    return format_exponent_form(out, digits, kk - 17);
  // The first digit, then two blocks of eight, built in registers and stored
  // whole; stores may run past the text's end, into the caller's slack.
  const std::uint64_t upper9 = digits / 100000000u;
  const auto first = static_cast<std::uint32_t>(upper9 / 100000000u);
  const Digits16 rest = digit_bytes16(static_cast<std::uint32_t>(upper9 % 100000000u),
                                      static_cast<std::uint32_t>(digits % 100000000u));
  const int length = 17 - trailing_zero_digits(rest);
  std::uint64_t a_text = 0, b_text = 0;
  text_words(rest, a_text, b_text);
  const char lead = static_cast<char>('0' + first);
  if (kk <= 0) {  // 0.001234
    std::memcpy(out, "0.000000", 8);
    char* p = out + 2 - kk;
    *p = lead;
    std::memcpy(p + 1, &a_text, 8);
    std::memcpy(p + 9, &b_text, 8);
    return p + length;
  }
  // 12.34, 1.0, 120.0: all 17 digits, then the point over digit kk and the
  // digits from kk on again after it; the padding zeros give the ".0".
  out[0] = lead;
  std::memcpy(out + 1, &a_text, 8);
  std::memcpy(out + 9, &b_text, 8);
  out[kk] = '.';
  const u128 tail = ((static_cast<u128>(b_text) << 64) | a_text) >> (8 * (kk - 1));
  const auto rest_low = static_cast<std::uint64_t>(tail);
  const auto rest_high = static_cast<std::uint64_t>(tail >> 64);
  std::memcpy(out + kk + 1, &rest_low, 8);
  std::memcpy(out + kk + 9, &rest_high, 8);
  return out + kk + 1 + std::max(length - kk, 1);
}

}  // namespace

char* format_float(char* out, float value) { return format_finite(out, value); }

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
  out.reserve(out.size() + 2 + rows.size() * 3 + values * (kMaxFloatChars + 1) + kFloatBufferSize);
  out += '[';
  for (const auto& row : rows) {
    // Room for one row at a time: the zeros resize writes stay in cache for
    // the digits that overwrite them.
    std::size_t used = out.size();
    out.resize(used + 3 + row.size() * (kMaxFloatChars + 1) + kFloatBufferSize);
    char* const start = out.data() + used;
    char* p = start;
    *p++ = '[';
    // Locals, not the vector's fields: stores through p could alias those
    // and force a reload per value.
    const float* value = row.data();
    const float* const end = value + row.size();
    for (; value != end; ++value) {
      if (std::isfinite(*value)) {
        p = format_finite(p, *value);
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
      *p++ = ',';
    }
    if (value != row.data()) --p;  // the last comma
    *p++ = ']';
    *p++ = ',';
    used += static_cast<std::size_t>(p - start);
    out.resize(used);
  }
  if (!rows.empty()) out.pop_back();
  out += ']';
}

std::size_t rows_json_bytes(const Rows& rows, std::size_t stop_past) {
  std::size_t bytes = 2 + (rows.empty() ? 0 : rows.size() - 1);  // brackets, commas between rows
  char buffer[kFloatBufferSize];
  for (const auto& row : rows) {
    bytes += 2 + (row.empty() ? 0 : row.size() - 1);
    for (const float value : row) {
      bytes += std::isfinite(value) ? static_cast<std::size_t>(format_finite(buffer, value) - buffer) : 4;
    }
    if (bytes > stop_past) break;
  }
  return bytes;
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

}  // namespace tavrin::pipelines
