#include "src/tok/normalized_string.h"

#include "src/tok/scratch.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin::tok {

namespace {

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Start of the original byte range covered by a piece; used for characters
// inserted at the very start.
}  // namespace

NormalizedString::NormalizedString(std::string original)
    : source_(std::make_shared<const std::string>(std::move(original))),
      orig_begin_(0),
      orig_end_(u32(source_->size())),
      identity_(true),
      base_(0),
      normalized_(*source_) {}

namespace {

// Spelled strings longer than this keep a table (a bit per byte in extra_ and lead_).
constexpr std::size_t kMaxSpelled = 32;

// Bits 0..k.
inline std::uint32_t bits_through(std::size_t k) { return static_cast<std::uint32_t>((std::uint64_t{2} << k) - 1); }

// Set bits of x, without assuming a popcnt instruction (std::popcount would call
// into libgcc).
inline std::size_t count_bits(std::uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

}  // namespace

NormalizedString::Span NormalizedString::spelled_span(std::size_t k) const {
  const std::size_t j = k - count_bits(extra_ & bits_through(k));
  const std::uint32_t before = lead_ & bits_through(j);
  const std::uint32_t after = lead_ & ~bits_through(j);
  const std::size_t start = before == 0 ? 0 : 31 - static_cast<std::size_t>(std::countl_zero(before));
  const std::size_t end = after == 0 ? normalized_.size() - count_bits(extra_)
                                     : static_cast<std::size_t>(std::countr_zero(after));
  return {u32(base_ + start), u32(base_ + end)};
}

NormalizedString::Span NormalizedString::compact_span_at(std::size_t k) const {
  if (spelled_) return spelled_span(k);
  std::size_t b = k;
  while (b > 0 && (static_cast<unsigned char>(normalized_[b]) & 0xC0) == 0x80) --b;
  const std::size_t e = std::min(b + unicode::lead_len(static_cast<unsigned char>(normalized_[b])), normalized_.size());
  return {u32(base_ + b), u32(base_ + e)};
}

void NormalizedString::materialize() {
  if (spelled_) {
    align_.resize(normalized_.size());
    for (std::size_t k = 0; k < normalized_.size(); ++k) align_[k] = spelled_span(k);
    spelled_ = false;
    return;
  }
  if (!identity_) return;
  identity_ = false;
  const std::size_t n = normalized_.size();
  align_.resize(n);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t e = std::min(i + unicode::lead_len(static_cast<unsigned char>(normalized_[i])), n);
    const Span a{u32(base_ + i), u32(base_ + e)};
    for (; i < e; ++i) align_[i] = a;
  }
}

std::string_view NormalizedString::original() const {
  if (!source_) return {};
  return std::string_view(*source_).substr(orig_begin_, orig_end_ - orig_begin_);
}

Offsets NormalizedString::original_offsets(std::size_t start, std::size_t end) const {
  if (start >= end || end > normalized_.size()) {
    // An empty range maps to itself, relative to this piece.
    return {orig_begin_ + start, orig_begin_ + end};
  }
  return {span_at(start).start, span_at(end - 1).end};
}

NormalizedString NormalizedString::slice(std::size_t start, std::size_t end) const {
  NormalizedString out;
  out.source_ = source_;
  if (start >= end || end > normalized_.size()) {
    out.orig_begin_ = orig_begin_;
    out.orig_end_ = orig_begin_;
    return out;
  }
  out.orig_begin_ = span_at(start).start;
  out.orig_end_ = span_at(end - 1).end;
  out.normalized_.assign(normalized_, start, end - start);
  if (identity_) {
    auto boundary = [&](std::size_t k) {
      return k == normalized_.size() || (static_cast<unsigned char>(normalized_[k]) & 0xC0) != 0x80;
    };
    if (boundary(start) && boundary(end)) {
      out.identity_ = true;
      out.base_ = u32(base_ + start);
      return out;
    }
    out.align_.resize(end - start);
    for (std::size_t k = start; k < end; ++k) out.align_[k - start] = span_at(k);
    return out;
  }
  if (spelled_) {
    out.align_.resize(end - start);
    for (std::size_t k = start; k < end; ++k) out.align_[k - start] = spelled_span(k);
    return out;
  }
  out.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(start),
                    align_.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

void NormalizedString::transform_range(std::size_t start, std::size_t end, const std::vector<Change>& changes,
                                       std::size_t initial_removed) {
  materialize();
  end = std::min(end, normalized_.size());
  start = std::min(start, end);
  const std::string_view replaced = std::string_view(normalized_).substr(start, end - start);
  std::size_t consumed = 0;  // bytes of `replaced` consumed so far
  auto consume_char = [&]() -> std::size_t {
    if (consumed >= replaced.size()) return 0;
    const std::size_t len = unicode::lead_len(static_cast<unsigned char>(replaced[consumed]));
    consumed += len;
    return len;
  };
  for (std::size_t k = 0; k < initial_removed; ++k) consume_char();

  std::string text;
  std::vector<Span> align;
  text.reserve(replaced.size());
  align.reserve(replaced.size());
  const Span at_start{orig_begin_, orig_begin_};
  for (const Change& ch : changes) {
    const std::size_t idx = start + consumed;
    Span a;
    if (ch.change > 0) {
      // An inserted character shares the alignment of the byte before it.
      a = idx < 1 ? at_start : align_[idx - 1];
    } else {
      a = idx < align_.size() ? align_[idx] : (idx < 1 ? at_start : align_[idx - 1]);
      consume_char();
      for (std::int32_t r = ch.change; r < 0; ++r) consume_char();
    }
    const std::size_t before = text.size();
    unicode::append_utf8(text, ch.c);
    align.insert(align.end(), text.size() - before, a);
  }
  normalized_.replace(start, end - start, text);
  align_.erase(align_.begin() + static_cast<std::ptrdiff_t>(start), align_.begin() + static_cast<std::ptrdiff_t>(end));
  align_.insert(align_.begin() + static_cast<std::ptrdiff_t>(start), align.begin(), align.end());
}

void NormalizedString::map_bytes(const ByteSpelling& spell) {
  if (spelled_) materialize();  // its bytes are about to change
  const std::size_t n = normalized_.size();
  std::size_t m = 0;
  for (const char c : normalized_) m += spell.size[static_cast<std::uint8_t>(c)];
  if (m == n) {
    // One byte for one byte: the alignment stays (an identity one only while all
    // characters stay one byte long).
    if (identity_) {
      bool ascii = true;
      for (const char c : normalized_) {
        const auto b = static_cast<std::uint8_t>(c);
        ascii = ascii && b < 0x80 && static_cast<std::uint8_t>(spell.bytes[b][0]) < 0x80;
      }
      if (!ascii) materialize();
    }
    for (char& c : normalized_) c = spell.bytes[static_cast<std::uint8_t>(c)][0];
    return;
  }
  if (identity_) {
    // Straight into a new alignment, without writing out the identity one first.
    NormalizedString mapped = slice_mapped(0, n, spell);
    normalized_ = std::move(mapped.normalized_);
    align_ = std::move(mapped.align_);
    identity_ = false;
    spelled_ = mapped.spelled_;
    extra_ = mapped.extra_;
    lead_ = mapped.lead_;
    return;
  }
  // In place from the back: the bytes before i never spell to fewer than i bytes, so
  // the write position never passes the read position.
  normalized_.resize(m);
  align_.resize(m);
  char* text = normalized_.data();
  Span* align = align_.data();
  std::size_t w = m;
  for (std::size_t i = n; i-- > 0;) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    const Span a = align[i];
    if (spell.size[b] == 2) {
      w -= 2;
      text[w + 1] = spell.bytes[b][1];
      align[w + 1] = a;
    } else {
      --w;
    }
    text[w] = spell.bytes[b][0];
    align[w] = a;
  }
}

NormalizedString NormalizedString::slice_mapped(std::size_t start, std::size_t end, const ByteSpelling& spell) const {
  if (start >= end || end > normalized_.size()) return slice(start, end);
  NormalizedString out;
  out.source_ = source_;
  out.orig_begin_ = span_at(start).start;
  out.orig_end_ = span_at(end - 1).end;
  const auto* src = reinterpret_cast<const std::uint8_t*>(normalized_.data());
  std::size_t m = 0;
  for (std::size_t i = start; i < end; ++i) m += spell.size[src[i]];
  auto boundary = [&](std::size_t k) {
    return k == normalized_.size() || (static_cast<unsigned char>(normalized_[k]) & 0xC0) != 0x80;
  };
  if (identity_ && m <= kMaxSpelled && boundary(start) && boundary(end)) {
    // Spelled without a table, when the characters have the lengths their first bytes
    // give (as the ranges of an identity string assume).
    out.normalized_.resize(m);
    char* text = out.normalized_.data();
    std::uint32_t extra = 0;
    std::uint32_t lead = 0;
    std::size_t next_lead = 0;  // where the next character must start
    bool whole = true;
    std::size_t o = 0;
    for (std::size_t i = start; i < end; ++i) {
      const std::uint8_t b = src[i];
      const std::size_t j = i - start;
      if ((b & 0xC0) != 0x80) {
        whole = whole && j == next_lead;
        next_lead = j + unicode::lead_len(b);
        lead |= std::uint32_t{1} << j;
      } else {
        whole = whole && j < next_lead;
      }
      text[o++] = spell.bytes[b][0];
      if (spell.size[b] == 2) {
        extra |= std::uint32_t{1} << o;
        text[o++] = spell.bytes[b][1];
      }
    }
    if (whole && next_lead == end - start) {
      out.spelled_ = true;
      out.base_ = u32(base_ + start);
      out.extra_ = extra;
      out.lead_ = lead;
      return out;
    }
  }
  out.normalized_.resize(m);
  out.align_.resize(m);
  char* text = out.normalized_.data();
  Span* align = out.align_.data();
  std::size_t w = 0;
  Span a = span_at(start);
  const std::size_t n = normalized_.size();
  for (std::size_t i = start; i < end; ++i) {
    const std::uint8_t b = src[i];
    if (spelled_) {
      a = span_at(i);
    } else if (!identity_) {
      a = align_[i];
    } else if (i > start && (b & 0xC0) != 0x80) {
      a = {u32(base_ + i), u32(base_ + std::min(i + unicode::lead_len(b), n))};
    }
    text[w] = spell.bytes[b][0];
    align[w] = a;
    if (spell.size[b] == 2) {
      text[w + 1] = spell.bytes[b][1];
      align[w + 1] = a;
      w += 2;
    } else {
      ++w;
    }
  }
  return out;
}

void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
  // Usually nothing goes: then the string stays as it is, alignment and all.
  std::size_t i = 0;
  while (i < normalized_.size()) {
    std::size_t j = i;
    if (!keep(unicode::next_char(normalized_, j))) break;
    i = j;
  }
  if (i == normalized_.size()) return;
  materialize();
  // The text before the first dropped character is kept whole.
  std::string text(normalized_, 0, i);
  std::vector<Span> align(align_.begin(), align_.begin() + static_cast<std::ptrdiff_t>(i));
  text.reserve(normalized_.size());
  align.reserve(align_.size());
  while (i < normalized_.size()) {
    const std::size_t b = i;
    const char32_t c = unicode::next_char(normalized_, i);
    if (keep(c)) {
      text.append(normalized_, b, i - b);
      align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(b),
                   align_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  normalized_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::map(const std::function<char32_t(char32_t)>& f) {
  // In place when every character keeps its length (the alignment stays).
  bool same = true;
  for (std::size_t i = 0; i < normalized_.size() && same;) {
    const std::size_t b = i;
    same = unicode::char_len(f(unicode::next_char(normalized_, i))) == i - b;
  }
  if (same) {
    if (spelled_) materialize();  // its bytes are about to change
    std::string spelled;
    for (std::size_t i = 0; i < normalized_.size();) {
      const std::size_t b = i;
      const char32_t c = unicode::next_char(normalized_, i);
      const char32_t d = f(c);
      if (d == c) continue;
      spelled.clear();
      unicode::append_utf8(spelled, d);
      normalized_.replace(b, spelled.size(), spelled);
    }
    return;
  }
  materialize();
  std::string text;
  std::vector<Span> align;
  text.reserve(normalized_.size());
  align.reserve(align_.size());
  std::size_t i = 0;
  while (i < normalized_.size()) {
    const std::size_t b = i;
    const char32_t c = f(unicode::next_char(normalized_, i));
    const std::size_t before = text.size();
    unicode::append_utf8(text, c);
    align.insert(align.end(), text.size() - before, align_[b]);
  }
  normalized_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::lowercase() {
  if (spelled_) materialize();  // its bytes are about to change
  // In place while every character maps to one character of the same length (the
  // alignment stays); from the first that does not, an edit of the rest.
  char* text = normalized_.data();
  const std::size_t n = normalized_.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') text[i] = static_cast<char>(b + 32);
      ++i;
      continue;
    }
    std::size_t j = i;
    const char32_t c = unicode::next_char(normalized_, j);
    char32_t out[3];
    const int k = unicode::to_lower(c, out);
    if (k != 1 || unicode::char_len(out[0]) != j - i) break;
    if (out[0] != c) {
      std::string spelled;
      unicode::append_utf8(spelled, out[0]);
      std::memcpy(text + i, spelled.data(), spelled.size());
    }
    i = j;
  }
  if (i == n) return;
  std::vector<Change> changes;
  changes.reserve(n - i);
  for (std::size_t j = i; j < n;) {
    char32_t out[3];
    const int k = unicode::to_lower(unicode::next_char(normalized_, j), out);
    for (int r = 0; r < k; ++r) changes.push_back({out[r], r > 0 ? 1 : 0});
  }
  transform_range(i, n, changes, 0);
}

namespace {
// Code points past this are never taken as inert (the slow path handles them).
constexpr char32_t kInertEnd = 0x30000;
}  // namespace

std::vector<std::uint64_t> NormalizedString::nfc_inert_table() {
  // Characters that can be the second of a composition: everything after the first
  // character of a canonical decomposition, and the Hangul vowels and trailing
  // consonants (composed by rule).
  std::vector<bool> second(kInertEnd, false);
  char32_t out[18];
  for (char32_t c = 0; c < kInertEnd; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const int n = unicode::decompose(c, false, out);
    for (int k = 1; k < n; ++k) {
      if (out[k] < kInertEnd) second[out[k]] = true;
    }
  }
  for (char32_t c = 0x1161; c <= 0x1175; ++c) second[c] = true;
  for (char32_t c = 0x11A8; c <= 0x11C2; ++c) second[c] = true;
  // A starter that composes with nothing before it and whose decomposition (if any)
  // starts with such a starter and composes back to itself: NFC of a text of these
  // works character by character and gives each back.
  std::vector<std::uint64_t> bits(kInertEnd / 64, 0);
  for (char32_t c = 0; c < kInertEnd; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || second[c] || unicode::combining_class(c) != 0) continue;
    const int n = unicode::decompose(c, false, out);
    if (n != 1 || out[0] != c) {
      if (out[0] >= kInertEnd || second[out[0]]) continue;
      std::string text;
      unicode::append_utf8(text, c);
      NormalizedString s(text);
      s.decompose(false);
      s.compose(0);
      if (s.get() != text) continue;
    }
    bits[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  return bits;
}

std::size_t NormalizedString::first_not_in(std::string_view text, const std::vector<std::uint64_t>& table) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    const char32_t c = unicode::next_char(text, i);
    if (c >= kInertEnd || ((table[c / 64] >> (c % 64)) & 1) == 0) return b;
  }
  return std::string_view::npos;
}

std::vector<std::uint64_t> NormalizedString::decompose_inert_table(bool compat) {
  std::vector<std::uint64_t> bits(kInertEnd / 64, 0);
  char32_t out[18];
  for (char32_t c = 0; c < kInertEnd; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (unicode::combining_class(c) != 0) continue;
    if (unicode::decompose(c, compat, out) != 1 || out[0] != c) continue;
    bits[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  return bits;
}

std::size_t NormalizedString::decompose_from(std::string_view text, bool compat) {
  static const std::vector<std::uint64_t> canonical = decompose_inert_table(false);
  static const std::vector<std::uint64_t> compatibility = decompose_inert_table(true);
  return first_not_in(text, compat ? compatibility : canonical);
}

void NormalizedString::decompose(bool compat) {
  // Up to the first character that decomposes or is no starter nothing changes (no
  // reordering reaches back past a starter): the edit starts there, if anywhere.
  const std::size_t from = decompose_from(normalized_, compat);
  if (from == std::string_view::npos) return;
  std::vector<Change> changes;
  std::vector<int> classes;
  changes.reserve(normalized_.size() - from);
  bool changed = false;
  std::size_t i = from;
  while (i < normalized_.size()) {
    const char32_t c = unicode::next_char(normalized_, i);
    if (c < 0xA0) {
      changes.push_back({c, 0});
      classes.push_back(0);
      continue;
    }
    char32_t out[18];
    const int n = unicode::decompose(c, compat, out);
    if (n != 1 || out[0] != c) changed = true;
    for (int k = 0; k < n; ++k) {
      changes.push_back({out[k], k > 0 ? 1 : 0});
      classes.push_back(unicode::combining_class(out[k]));
    }
  }
  // Canonical ordering: each run of non-starters is sorted by combining class.
  std::size_t k = 0;
  while (k < changes.size()) {
    if (classes[k] == 0) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < changes.size() && classes[e] != 0) ++e;
    if (e - k > 1) {
      std::vector<std::pair<int, Change>> run;
      for (std::size_t r = k; r < e; ++r) run.emplace_back(classes[r], changes[r]);
      std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t r = k; r < e; ++r) {
        if (changes[r].c != run[r - k].second.c) changed = true;
        classes[r] = run[r - k].first;
        changes[r] = run[r - k].second;
      }
    }
    k = e;
  }
  if (changed) transform_range(from, normalized_.size(), changes, 0);
}

void NormalizedString::recompose(bool compat) {
  // Before the first character that decomposition changes and the first that is
  // not NFC-inert (one that may compose with what precedes it), nothing changes.
  static const std::vector<std::uint64_t> inert = nfc_inert_table();
  const std::size_t from = std::min(decompose_from(normalized_, compat), first_not_in(normalized_, inert));
  if (from == std::string_view::npos) return;
  // Back to the character before: a starter the first changed character may compose
  // with. Everything before from is unchanged by decomposition.
  std::size_t start = from;
  if (start > 0) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(normalized_[start]) & 0xC0) == 0x80) --start;
  }
  decompose(compat);
  compose(start);
}

void NormalizedString::compose(std::size_t from) {
  std::vector<Change> chars;
  std::size_t i = from;
  while (i < normalized_.size()) chars.push_back({unicode::next_char(normalized_, i), 0});
  std::vector<Change> out;
  out.reserve(chars.size());
  bool changed = false;
  std::size_t starter = SIZE_MAX;  // index in `out` of the last starter
  int max_between = 0;             // highest class between that starter and here
  for (const Change& ch : chars) {
    const int cc = unicode::combining_class(ch.c);
    if (starter != SIZE_MAX) {
      const bool adjacent = starter + 1 == out.size();
      if (adjacent || (cc != 0 && max_between < cc)) {
        const char32_t composed = unicode::compose_pair(out[starter].c, ch.c);
        if (composed != 0) {
          out[starter].c = composed;
          out.back().change -= 1;  // the previous kept character absorbs this one
          changed = true;
          continue;
        }
      }
    }
    out.push_back(ch);
    if (cc == 0) {
      starter = out.size() - 1;
      max_between = 0;
    } else {
      max_between = std::max(max_between, cc);
    }
  }
  if (changed) transform_range(from, normalized_.size(), out, 0);
}

void NormalizedString::strip(bool left, bool right) {
  std::size_t begin = 0;
  std::size_t end = normalized_.size();
  if (left) {
    while (begin < end) {
      std::size_t j = begin;
      if (!unicode::is_whitespace(unicode::next_char(normalized_, j))) break;
      begin = j;
    }
  }
  if (right) {
    while (end > begin) {
      std::size_t b = end - 1;
      while (b > begin && (static_cast<unsigned char>(normalized_[b]) & 0xC0) == 0x80) --b;
      std::size_t j = b;
      if (!unicode::is_whitespace(unicode::next_char(normalized_, j))) break;
      end = b;
    }
  }
  if (begin == 0 && end == normalized_.size()) return;
  materialize();
  normalized_ = normalized_.substr(begin, end - begin);
  align_.erase(align_.begin() + static_cast<std::ptrdiff_t>(end), align_.end());
  align_.erase(align_.begin(), align_.begin() + static_cast<std::ptrdiff_t>(begin));
}

void NormalizedString::prepend(std::string_view s) {
  if (normalized_.empty() || s.empty()) return;
  std::size_t i = 0;
  const char32_t next = unicode::next_char(normalized_, i);
  std::vector<Change> changes;
  std::size_t j = 0;
  bool first = true;
  while (j < s.size()) {
    changes.push_back({unicode::next_char(s, j), first ? 0 : 1});
    first = false;
  }
  changes.push_back({next, 1});
  transform_range(0, i, changes, 0);
}

void NormalizedString::prepend_in_place(std::string_view s) {
  if (normalized_.empty() || s.empty()) return;
  // As prepend() places them: s's first character points where the first byte
  // pointed; its other characters and the old first character, inserted after it,
  // where that character's last byte pointed.
  const std::size_t first = unicode::lead_len(static_cast<unsigned char>(normalized_[0]));
  const std::size_t lead = std::min(unicode::lead_len(static_cast<unsigned char>(s[0])), s.size());
  if (identity_) {
    // The whole alignment written once, rather than written out and then moved.
    const std::size_t n = normalized_.size();
    std::vector<Span> align(s.size() + n);
    Span* out = align.data() + s.size();
    std::size_t i = 0;
    while (i < n) {
      const std::size_t e = std::min(i + unicode::lead_len(static_cast<unsigned char>(normalized_[i])), n);
      const Span a{u32(base_ + i), u32(base_ + e)};
      for (; i < e; ++i) out[i] = a;
    }
    const Span head = out[0];
    const Span tail = out[first - 1];
    std::fill_n(align.data(), lead, head);
    std::fill_n(align.data() + lead, s.size() - lead, tail);
    std::fill_n(out, first, tail);
    align_ = std::move(align);
    identity_ = false;
    normalized_.insert(0, s);
    return;
  }
  materialize();
  const Span head = align_[0];
  const Span tail = align_[first - 1];
  normalized_.insert(0, s);
  align_.insert(align_.begin(), s.size(), tail);
  std::fill_n(align_.begin(), lead, head);
  std::fill_n(align_.begin() + static_cast<std::ptrdiff_t>(s.size()), first, tail);
}

void NormalizedString::replace(const Pattern& pattern, std::string_view content) {
  thread_local std::vector<PatternPiece> pieces;
  pieces.clear();
  pattern.find_matches(normalized_, pieces);
  // A match that already reads as `content` and points at one range stays as it is
  // (each character of `content` would take the matched text's last range).
  bool any = false;
  for (auto& p : pieces) {
    if (!p.is_match) continue;
    const std::size_t len = p.end - p.start;
    bool same = len == content.size() && normalized_.compare(p.start, len, content) == 0;
    for (std::size_t k = p.start; same && k < p.end; ++k) {
      const Span a = span_at(k);
      const Span last = span_at(p.end - 1);
      same = a.start == last.start && a.end == last.end;
    }
    if (same) {
      p.is_match = false;
    } else {
      any = true;
    }
  }
  if (!any) {
    trim_scratch(pieces);
    return;
  }
  materialize();
  // One pass over the text: editing match by match would move the tail once per
  // match. Each character of `content` takes the alignment of the matched text's
  // last byte (of the byte before an empty match).
  // Sized at once and written through pointers: matches are many and short (every
  // blank, for Llama's files).
  std::size_t size = normalized_.size();
  for (const auto& p : pieces) {
    if (p.is_match) size = size - (p.end - p.start) + content.size();
  }
  std::string text(size, '\0');
  std::vector<Span> align(size);
  char* t = text.data();
  Span* a = align.data();
  const Span at_start{orig_begin_, orig_begin_};
  std::size_t copied = 0;
  for (const auto& p : pieces) {
    if (!p.is_match) continue;
    const std::size_t kept = p.start - copied;
    std::memcpy(t, normalized_.data() + copied, kept);
    std::copy_n(align_.data() + copied, kept, a);
    t += kept;
    a += kept;
    const Span at = p.end < 1 ? at_start : align_[p.end - 1];
    std::memcpy(t, content.data(), content.size());
    std::fill_n(a, content.size(), at);
    t += content.size();
    a += content.size();
    copied = p.end;
  }
  std::memcpy(t, normalized_.data() + copied, normalized_.size() - copied);
  std::copy_n(align_.data() + copied, normalized_.size() - copied, a);
  normalized_ = std::move(text);
  align_ = std::move(align);
  trim_scratch(pieces);
}

void NormalizedString::split(const Pattern& pattern, SplitBehavior behavior, bool invert,
                             std::vector<NormalizedString>& out) const {
  thread_local std::vector<PatternPiece> pieces;
  pieces.clear();
  pattern.find_matches(normalized_, pieces);
  if (invert) {
    for (auto& p : pieces) p.is_match = !p.is_match;
  }
  split(pieces, behavior, out);
  trim_scratch(pieces);
}

void NormalizedString::become_whole_slice() {
  if (normalized_.empty()) {
    orig_end_ = orig_begin_;
    return;
  }
  orig_begin_ = span_at(0).start;
  orig_end_ = span_at(normalized_.size() - 1).end;
}

namespace {

// The byte ranges a split keeps, in order: (range, removed).
void split_ranges(const std::vector<PatternPiece>& pieces, SplitBehavior behavior,
                  std::vector<std::pair<Offsets, bool>>& parts) {
  parts.clear();
  parts.reserve(pieces.size());
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& p : pieces) parts.push_back({{p.start, p.end}, false});
      break;
    case SplitBehavior::Removed:
      for (const auto& p : pieces) parts.push_back({{p.start, p.end}, p.is_match});
      break;
    case SplitBehavior::Contiguous: {
      bool prev = false;
      for (const auto& p : pieces) {
        if (p.is_match == prev && !parts.empty()) {
          parts.back().first.second = p.end;
        } else {
          parts.push_back({{p.start, p.end}, false});
        }
        prev = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool prev = false;
      for (const auto& p : pieces) {
        if (p.is_match && !prev && !parts.empty()) {
          parts.back().first.second = p.end;
        } else {
          parts.push_back({{p.start, p.end}, false});
        }
        prev = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool prev = false;
      for (std::size_t k = pieces.size(); k-- > 0;) {
        const PatternPiece& p = pieces[k];
        if (p.is_match && !prev && !parts.empty()) {
          parts.back().first.first = p.start;
        } else {
          parts.push_back({{p.start, p.end}, false});
        }
        prev = p.is_match;
      }
      std::reverse(parts.begin(), parts.end());
      break;
    }
  }
}

thread_local std::vector<std::pair<Offsets, bool>> t_parts;
thread_local std::vector<PatternPiece> t_pieces;

}  // namespace

void NormalizedString::split(const std::vector<PatternPiece>& pieces, SplitBehavior behavior,
                             std::vector<NormalizedString>& out) const {
  split_ranges(pieces, behavior, t_parts);
  for (const auto& [range, remove] : t_parts) {
    if (!remove) out.push_back(slice(range.first, range.second));
  }
  trim_scratch(t_parts);
}

PreTokenizedString::PreTokenizedString(std::string text) {
  splits_.push_back({NormalizedString(std::move(text)), std::nullopt});
}

void PreTokenizedString::split_on(const Pattern& pattern, SplitBehavior behavior, bool invert) {
  split([&](std::size_t, NormalizedString&& s, std::vector<Split>& out) {
    t_pieces.clear();
    pattern.find_matches(s.get(), t_pieces);
    if (invert) {
      for (auto& p : t_pieces) p.is_match = !p.is_match;
    }
    split_ranges(t_pieces, behavior, t_parts);
    // Room for all pieces at once, still growing geometrically over many calls.
    const std::size_t need = out.size() + t_parts.size();
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    for (const auto& [range, remove] : t_parts) {
      if (!remove) out.push_back({s.slice(range.first, range.second), std::nullopt});
    }
    trim_scratch(t_pieces);
    trim_scratch(t_parts);
  });
}

}  // namespace tavrin::tok
