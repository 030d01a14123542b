/*
 * Checks UTF-8 byte by byte and repairs text that breaks its rules. append_utf8_lossy() copies
 * stretches that utf8_sequence_length() accepts and, where it returns 0, asks invalid_span() how
 * many bytes one replacement character covers.
 */
#include "src/pipelines/utf8.h"

namespace tavrin::pipelines {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0u) == 0x80u; }
}  // namespace

// `i` must be below s.size(), as s[i] is read before any length check. Later bytes are read only
// after `left` shows that they exist.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80u) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode overlong forms; they
  // reach the final return 0.
  if (c >= 0xC2u && c <= 0xDFu) return left >= 2 && is_continuation(byte(i + 1)) ? 2 : 0;
  if (c >= 0xE0u && c <= 0xEFu) {
    if (left < 3) return 0;
    const unsigned char c1 = byte(i + 1);
    if (!is_continuation(c1) || !is_continuation(byte(i + 2))) return 0;
    if (c == 0xE0u && c1 < 0xA0u) return 0;  // overlong
    if (c == 0xEDu && c1 > 0x9Fu) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0u && c <= 0xF4u) {
    if (left < 4) return 0;
    const unsigned char c1 = byte(i + 1);
    if (!is_continuation(c1) || !is_continuation(byte(i + 2)) || !is_continuation(byte(i + 3))) {
      return 0;
    }
    if (c == 0xF0u && c1 < 0x90u) return 0;  // overlong
    if (c == 0xF4u && c1 > 0x8Fu) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

namespace {
// How many bytes of an invalid sequence at s[i] form one "maximal subpart"
// (the bytes that could still have started a valid sequence), at least 1.
std::size_t invalid_span(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t want = 0;
  // The range allowed for the second byte, narrowed below for the four lead bytes that
  // utf8_sequence_length() also treats specially; the two must stay in step.
  unsigned char lo = 0x80u, hi = 0xBFu;
  if (c >= 0xC2u && c <= 0xDFu) want = 2;
  else if (c >= 0xE0u && c <= 0xEFu) {
    want = 3;
    if (c == 0xE0u) lo = 0xA0u;
    if (c == 0xEDu) hi = 0x9Fu;
  } else if (c >= 0xF0u && c <= 0xF4u) {
    want = 4;
    if (c == 0xF0u) lo = 0x90u;
    if (c == 0xF4u) hi = 0x8Fu;
  } else {
    return 1;
  }
  std::size_t n = 1;
  if (i + 1 < s.size()) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // E0 80 stops here with 1, and the 80 is then replaced separately. E2 82 followed by 'A'
    // yields 2, so both bytes share one replacement and the 'A' survives.
    if (c1 < lo || c1 > hi) return 1;
    n = 2;
    while (n < want && i + n < s.size() && is_continuation(static_cast<unsigned char>(s[i + n]))) ++n;
  }
  return n;
}
}  // namespace

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      const std::size_t n = utf8_sequence_length(s, run);
      if (n == 0) break;
      run += n;
    }
    out.append(s.substr(i, run - i));
    if (run == s.size()) return;
    out.append(kReplacement);
    // invalid_span() returns at least 1, so the loop always advances.
    i = run + invalid_span(s, run);
  }
}

}  // namespace tavrin::pipelines
