/*
 * Validates UTF-8 and answers per-character questions: class tests, lowercasing, decomposition and
 * composition. The table-backed tests settle ASCII, or everything below the first mark, with plain
 * comparisons, then binary-search sorted ranges through in(). Other answers come from utf8proc,
 * and decompose combines both: a table decides whether utf8proc is asked at all. The lowercase
 * bitmap, built on first use, is the one piece of state kept between calls.
 */
#include "src/tok/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace tavrin::tok::unicode {

namespace {
int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }
}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; 80 to BF are
    // continuation bytes and cannot lead.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1Fu, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0Fu, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    // Checked before the loop below reads p[i + k], so a sequence cut off at the end of s is
    // refused instead of read past.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3Fu);
    }
    // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, below min 0x800; ED
    // A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, so the result is the number of characters only
// for valid UTF-8: "aé" is 61 C3 A9 and gives 2.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

namespace {

// Both ends are inclusive. Tables of ranges must be sorted and free of overlaps for the binary
// search in in().
struct CharRange {
  char32_t lo;
  char32_t hi;
};
// Entries are ordered by c for the lower_bound in to_lower; a mapping shorter than three
// characters ends at the first zero in out.
struct LowerEntry {
  char32_t c;
  char32_t out[3];
};

#include "src/tok/unicode_tables.inc"

template <std::size_t N>
bool in(const CharRange (&table)[N], char32_t c) {
  std::size_t lo = 0;
  std::size_t hi = N;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (table[mid].hi < c) {
      lo = mid + 1;
    } else if (table[mid].lo > c) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return in(k_whitespace, c);
}

bool is_bert_whitespace(char32_t c) {
  if (c < 0x80) return c == 0x20 || c == '\t' || c == '\n' || c == '\r';
  return in(k_clean_space, c);
}

// In ASCII this is disjoint from is_bert_whitespace: tab, newline and carriage return are blanks
// there, while vertical tab and form feed count as controls here.
bool is_control(char32_t c) {
  if (c < 0x80) return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
  return in(k_clean_removed, c);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  }
  return in(k_punctuation, c);
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in(k_numeric, c);
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case: 'A' 0x41 becomes 0x61, while '[' 0x5B
  // becomes 0x7B, just past 'z'.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const int cat = category(c);
  // The range tests rely on utf8proc numbering its letter categories, and its number categories,
  // consecutively.
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) || cat == UTF8PROC_CATEGORY_MC;
}

bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

bool is_regex_word(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return in(k_word, c);
}

bool is_regex_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return in(k_regex_space, c);
}

bool is_nonspacing_mark(char32_t c) { return c >= 0x300 && in(k_nonspacing_mark, c); }

bool is_combining_mark(char32_t c) { return c >= 0x300 && in(k_combining_mark, c); }

namespace {

// BMP characters that have a lowercase mapping, one bit each.
const std::array<std::uint64_t, 0x10000 / 64>& bmp_lowercased() {
  // One bit per BMP character, filled once on the first call: U+00C9 is 201, so it sits in word 3,
  // bit 9.
  static const std::array<std::uint64_t, 0x10000 / 64> bits = [] {
    std::array<std::uint64_t, 0x10000 / 64> b{};
    for (const LowerEntry& e : k_lowercase) {
      if (e.c < 0x10000) b[e.c / 64] |= std::uint64_t{1} << (e.c % 64);
    }
    return b;
  }();
  return bits;
}

}  // namespace

int to_lower(char32_t c, char32_t out[3]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return 1;
  }
  // Spares most BMP characters the search. Characters above the BMP have no bit and always go on
  // to it.
  if (c < 0x10000 && ((bmp_lowercased()[c / 64] >> (c % 64)) & 1) == 0) {
    out[0] = c;
    return 1;
  }
  const LowerEntry* begin = std::begin(k_lowercase);
  const LowerEntry* end = std::end(k_lowercase);
  const LowerEntry* it = std::lower_bound(begin, end, c, [](const LowerEntry& e, char32_t v) { return e.c < v; });
  if (it == end || it->c != c) {
    out[0] = c;
    return 1;
  }
  int n = 0;
  while (n < 3 && it->out[n] != 0) {
    out[n] = it->out[n];
    ++n;
  }
  return n;
}

int decompose(char32_t c, bool compat, char32_t out[18]) {
  // Only what the reference decomposes; newer decompositions are left alone.
  if (compat ? !in(k_compat_decomposable, c) : !in(k_canonical_decomposable, c)) {
    out[0] = c;
    return 1;
  }
  utf8proc_int32_t buf[18];
  int last_boundclass = 0;
  const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | (compat ? UTF8PROC_COMPAT : 0));
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 18, opts, &last_boundclass);
  // utf8proc reports an error as a negative count and a short buffer as a count above its size;
  // either way buf is unusable and the character stays as it is.
  if (n <= 0 || n > 18) {
    out[0] = c;
    return 1;
  }
  for (utf8proc_ssize_t k = 0; k < n; ++k) out[k] = static_cast<char32_t>(buf[k]);
  return static_cast<int>(n);
}

int combining_class(char32_t c) {
  if (c < 0x300) return 0;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

char32_t compose_pair(char32_t a, char32_t b) {
  // utf8proc normalizes buf in place, so a count of 1 means the two merged: 'e' and U+0301 leave
  // U+00E9 in buf[0].
  utf8proc_int32_t buf[2] = {static_cast<utf8proc_int32_t>(a), static_cast<utf8proc_int32_t>(b)};
  const utf8proc_ssize_t n = utf8proc_normalize_utf32(
      buf, 2, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  return n == 1 ? static_cast<char32_t>(buf[0]) : 0;
}

}  // namespace tavrin::tok::unicode
