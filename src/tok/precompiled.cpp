#include "src/tok/precompiled.h"

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "src/tok/error.h"
#include "src/tok/json_util.h"
#include "src/tok/scratch.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;

// darts-clone unit fields.
inline bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1u) == 1u; }
inline std::uint32_t value_of(std::uint32_t u) { return u & ((1u << 31) - 1u); }
inline std::uint32_t label_of(std::uint32_t u) { return u & ((1u << 31) | 0xFFu); }
inline std::size_t offset_of(std::uint32_t u) { return std::size_t{u >> 10} << ((u & (1u << 9)) >> 6); }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFFu));
    }
  }
  return out;
}

CharsMap::CharsMap(std::string_view blob) {
  if (blob.size() < 4) throw TokenizerError("precompiled_charsmap is too short");
  std::uint32_t trie_bytes = 0;
  for (int k = 3; k >= 0; --k)
    trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(k)]);
  const std::size_t units = trie_bytes / 4;
  if (units == 0 || units > (blob.size() - 4) / 4) throw TokenizerError("precompiled_charsmap: bad trie size");
  units_.resize(units);
  for (std::size_t i = 0; i < units; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + 4 + 4 * i;
    units_[i] = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                (std::uint32_t{p[3]} << 24);
  }
  pool_.assign(blob.substr(4 + 4 * units));
  if (!unicode::is_valid_utf8(pool_)) throw TokenizerError("precompiled_charsmap: replacements are not valid UTF-8");
}

std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
  // The first (shortest) match decides, as in SentencePiece.
  std::size_t pos = offset_of(units_[0]);
  for (const unsigned char c : unicode::as_bytes(chunk)) {
    if (c == 0) break;
    pos ^= c;
    if (pos >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[pos];
    if (label_of(unit) != c) return std::nullopt;
    pos ^= offset_of(unit);
    if (has_leaf(unit)) {
      if (pos >= units_.size()) return std::nullopt;
      const std::size_t index = value_of(units_[pos]);
      // A broken map (index past the pool or inside a character) maps nothing.
      if (index > pool_.size()) return std::nullopt;
      if (index < pool_.size() && (static_cast<unsigned char>(pool_[index]) & 0xC0) == 0x80) return std::nullopt;
      const std::size_t end = pool_.find('\0', index);
      return std::string_view(pool_).substr(index, (end == std::string::npos ? pool_.size() : end) - index);
    }
  }
  return std::nullopt;
}

NormalizerPtr PrecompiledNormalizer::from_json(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "precompiled_charsmap"});
  const std::string encoded = json::get_string(j, what, "precompiled_charsmap");
  auto blob = decode_base64(encoded);
  if (!blob) json::fail(what, "precompiled_charsmap is not base64");
  try {
    return std::make_unique<PrecompiledNormalizer>(CharsMap(*blob));
  } catch (const TokenizerError& e) {
    json::fail(what, e.what());
  }
}

namespace {

// Adds the edit that turns `old_part` into `new_part`: characters replace one for
// one; extra ones are insertions; a shorter result makes the last edit so far also
// remove the difference.
void replace(std::vector<NormalizedString::Change>& changes, std::string_view old_part, std::string_view new_part) {
  const auto old_count = static_cast<std::int32_t>(unicode::count_chars(old_part));
  const auto new_count = static_cast<std::int32_t>(unicode::count_chars(new_part));
  const std::int32_t diff = new_count - old_count;
  for (std::size_t i = 0; i < new_part.size();) changes.push_back({unicode::next_char(new_part, i), 0});
  if (diff > 0) {
    for (std::int32_t k = 0; k < diff; ++k) changes[changes.size() - 1 - static_cast<std::size_t>(k)].change = 1;
  } else if (diff < 0 && !changes.empty()) {
    changes.back().change += diff;
  }
}

}  // namespace

PrecompiledNormalizer::PrecompiledNormalizer(CharsMap map)
    : map_(std::move(map)), plain_bmp_(1024, 0), mapped_bmp_(1024, 0) {
  for (std::size_t b = 0; b < 128; ++b) {
    const char c = static_cast<char>(b);
    ascii_[b] = map_.transform(std::string_view(&c, 1));
  }
  std::string spelled;
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    if (c < 0x80 || utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass == UTF8PROC_BOUNDCLASS_OTHER) {
      plain_bmp_[c >> 6] |= bit;
    }
    spelled.clear();
    unicode::append_utf8(spelled, c);
    if (map_.transform(spelled)) mapped_bmp_[c >> 6] |= bit;
  }
}

bool PrecompiledNormalizer::plain(char32_t c) const {
  if (c < 0x10000) return (plain_bmp_[c >> 6] >> (c & 63)) & 1u;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass == UTF8PROC_BOUNDCLASS_OTHER;
}

void PrecompiledNormalizer::normalize(NormalizedString& s) const {
  // First find what changes: most text has few or no mapped characters.
  struct Edit {
    std::size_t start;
    std::size_t end;
    std::string_view to;
  };
  thread_local std::vector<Edit> edits;
  edits.clear();
  const std::string& text = s.get();
  const std::size_t size = text.size();
  utf8proc_int32_t state = 0;  // carried along the text, as the break rules need
  std::size_t i = 0;
  while (i < size) {
    // Two plain characters always have a cluster break between them but for CR LF,
    // and the break state after a plain character acts as a fresh one: such a
    // character followed by another one needs neither the break rules nor more
    // than its own lookup.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const auto after = i + 1 < size ? static_cast<unsigned char>(text[i + 1]) : 0u;
      if (i + 1 == size || (after < 0x80 && !(b == '\r' && after == '\n'))) {
        if (ascii_[b]) edits.push_back({i, i + 1, *ascii_[b]});
        state = 0;
        ++i;
        continue;
      }
    }
    {
      std::size_t j = i;
      const char32_t c = unicode::next_char(text, j);
      if (plain(c)) {
        std::size_t k = j;
        const char32_t next = j < size ? unicode::next_char(text, k) : 0;
        if (j == size || (plain(next) && !(c == '\r' && next == '\n'))) {
          if (c < 0x80) {
            if (ascii_[c]) edits.push_back({i, j, *ascii_[c]});
          } else if (c >= 0x10000 || ((mapped_bmp_[c >> 6] >> (c & 63)) & 1u)) {
            if (auto norm = map_.transform(std::string_view(text).substr(i, j - i))) edits.push_back({i, j, *norm});
          }
          state = 0;
          i = j;
          continue;
        }
      }
    }
    // One extended grapheme cluster: [start, i).
    const std::size_t start = i;
    char32_t prev = unicode::next_char(text, i);
    while (i < size) {
      std::size_t j = i;
      const char32_t c = unicode::next_char(text, j);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(c),
                                           &state)) {
        break;
      }
      prev = c;
      i = j;
    }
    const std::string_view grapheme = std::string_view(text).substr(start, i - start);
    if (grapheme.size() < 6) {
      if (auto norm = map_.transform(grapheme)) {
        edits.push_back({start, i, *norm});
        continue;
      }
      // A cluster of one character has just been looked up.
      if (unicode::lead_len(static_cast<unsigned char>(grapheme[0])) == grapheme.size()) continue;
    }
    for (std::size_t p = 0; p < grapheme.size();) {
      const std::size_t q = p;
      p += unicode::lead_len(static_cast<unsigned char>(grapheme[p]));
      if (auto norm = map_.transform(grapheme.substr(q, p - q))) edits.push_back({start + q, start + p, *norm});
    }
  }
  if (edits.empty()) return;

  // Rewrite only from the character before the first edit to the end of the last:
  // the same as rewriting everything with unchanged characters outside, as long as
  // every character outside has one original range for all its bytes. A deletion
  // right at the start shifts the alignment of everything after it, as it does
  // when the whole text is rewritten.
  std::size_t from = 0;
  if (edits.front().start > 0) {
    from = edits.front().start - 1;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  }
  std::size_t to = edits.back().end;
  if (edits.front().start == 0 && edits.front().to.empty()) to = size;
  auto uniform = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end;) {
      const std::size_t len = unicode::lead_len(static_cast<unsigned char>(text[k]));
      if (len > 1) {
        const Offsets first = s.original_offsets(k, k + 1);
        for (std::size_t m = k + 1; m < k + len; ++m) {
          if (s.original_offsets(m, m + 1) != first) return false;
        }
      }
      k += len;
    }
    return true;
  };
  if (!uniform(0, from) || !uniform(to, size)) {
    from = 0;
    to = size;
  }
  thread_local std::vector<NormalizedString::Change> changes;
  changes.clear();
  std::size_t at = from;
  for (const Edit& e : edits) {
    while (at < e.start) changes.push_back({unicode::next_char(text, at), 0});
    replace(changes, std::string_view(text).substr(e.start, e.end - e.start), e.to);
    at = e.end;
  }
  while (at < to) changes.push_back({unicode::next_char(text, at), 0});
  s.transform_range(from, to, changes, 0);
  trim_scratch(changes);
  trim_scratch(edits);
}

}  // namespace tavrin::tok
