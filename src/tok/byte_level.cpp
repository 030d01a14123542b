#include "src/tok/byte_level.h"

#include <oniguruma.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "src/tok/json_util.h"
#include "src/tok/scratch.h"
#include "src/tok/unicode.h"

namespace tavrin::tok::byte_level {

namespace {

struct Tables {
  std::array<char32_t, 256> chars{};
  std::array<std::string, 256> utf8;
  std::array<std::int16_t, 512> bytes{};  // every byte character is below U+0200
};

Tables build_tables() {
  Tables t;
  t.bytes.fill(-1);
  // Printable Latin-1 bytes stand for themselves; the others, in order, for U+0100...
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    t.chars[static_cast<std::size_t>(b)] = printable ? static_cast<char32_t>(b) : next++;
  }
  for (int b = 0; b < 256; ++b) {
    const char32_t c = t.chars[static_cast<std::size_t>(b)];
    unicode::append_utf8(t.utf8[static_cast<std::size_t>(b)], c);
    t.bytes[c] = static_cast<std::int16_t>(b);
  }

  return t;
}

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

// The UTF-8 of every byte character (one or two bytes: all are below U+0800).
const ByteSpelling& spellings() {
  static const ByteSpelling spell = [] {
    ByteSpelling a;
    for (std::size_t b = 0; b < 256; ++b) {
      const std::string& u = tables().utf8[b];
      a.size[b] = static_cast<std::uint8_t>(u.size());
      for (std::size_t k = 0; k < u.size(); ++k) a.bytes[b][k] = u[k];
    }
    return a;
  }();
  return spell;
}

}  // namespace

const char* const kGpt2Regex = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

char32_t byte_char(std::uint8_t b) { return tables().chars[b]; }

std::string_view byte_char_utf8(std::uint8_t b) { return tables().utf8[b]; }

int char_byte(char32_t c) { return c < 512 ? tables().bytes[c] : -1; }

namespace {

// Oniguruma's own Unicode tables decide the classes, so the hand-written matcher and
// the regex agree even where Unicode versions of other libraries differ.
struct OnigClasses {
  OnigCtype letter = 0;
  OnigCtype number = 0;
  std::vector<CharClass> bmp;

  CharClass lookup(char32_t c) const {
    if (ONIG_ENCODING_UTF8->is_code_ctype(c, ONIGENC_CTYPE_SPACE)) return CharClass::Space;
    if (ONIG_ENCODING_UTF8->is_code_ctype(c, letter)) return CharClass::Letter;
    if (ONIG_ENCODING_UTF8->is_code_ctype(c, number)) return CharClass::Number;
    return CharClass::Other;
  }
};

OnigCtype property(const char* name) {
  auto* p = reinterpret_cast<OnigUChar*>(const_cast<char*>(name));
  const int ctype = ONIG_ENCODING_UTF8->property_name_to_ctype(ONIG_ENCODING_UTF8, p, p + std::strlen(name));
  if (ctype < 0) throw std::logic_error(std::string("Oniguruma lacks the property ") + name);
  return static_cast<OnigCtype>(ctype);
}

const OnigClasses& onig_classes() {
  static const OnigClasses classes = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    OnigClasses k;
    k.letter = property("L");
    k.number = property("N");
    k.bmp.resize(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) k.bmp[c] = k.lookup(c);
    return k;
  }();
  return classes;
}

}  // namespace

CharClass char_class(char32_t c) {
  if (c < 0x80) return detail::kAsciiClass[c];
  const OnigClasses& k = onig_classes();
  return c < 0x10000 ? k.bmp[c] : k.lookup(c);
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// Every character belongs to some alternative, so the matches cover the text.
void Gpt2Pattern::find_matches(std::string_view text, std::vector<PatternPiece>& out) const {
  const std::size_t n = text.size();
  if (n == 0) {
    out.push_back({0, 0, false});
    return;
  }
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    const char c0 = text[i];
    if (c0 == '\'' && i + 1 < n) {
      const char d = text[i + 1];
      std::size_t len = 0;
      if (d == 's' || d == 't' || d == 'm' || d == 'd') {
        len = 2;
      } else if (i + 2 < n) {
        const char e = text[i + 2];
        if ((d == 'r' && e == 'e') || (d == 'v' && e == 'e') || (d == 'l' && e == 'l')) len = 3;
      }
      if (len != 0) {
        out.push_back({start, start + len, true});
        i += len;
        continue;
      }
    }
    std::size_t len = 0;
    CharClass k = class_at(text, i, len);
    std::size_t run = i;
    if (c0 == ' ' && i + 1 < n) {
      std::size_t next_len = 0;
      const CharClass next = class_at(text, i + 1, next_len);
      if (next != CharClass::Space) {
        k = next;
        run = i + 1;
        len = next_len;
      }
    }
    if (k != CharClass::Space) {
      // A run of one class, after the optional leading space.
      std::size_t j = run + len;
      while (j < n) {
        std::size_t l = 0;
        if (class_at(text, j, l) != k) break;
        j += l;
      }
      out.push_back({start, j, true});
      i = j;
      continue;
    }
    // White space: all of it at the end of the text; otherwise all but its last
    // character, which then opens the next piece; a single one alone.
    std::size_t j = i + len;
    std::size_t last = i;
    while (j < n) {
      std::size_t l = 0;
      if (class_at(text, j, l) != CharClass::Space) break;
      last = j;
      j += l;
    }
    const std::size_t end = (j == n || last == i) ? j : last;
    out.push_back({start, end, true});
    i = end;
  }
}

const ByteSpelling& spelling() { return spellings(); }

void to_byte_chars(NormalizedString& s) { s.map_bytes(spellings()); }

namespace {

// Whether the character at token[p] is white space or the byte character of the
// space (U+0120); sets p past it. Two-byte characters are told by their bytes: the
// only such spaces are U+0085, U+00A0 and U+0120.
bool space_at(std::string_view token, std::size_t& p) {
  const auto b0 = static_cast<unsigned char>(token[p]);
  if (b0 < 0x80) {
    ++p;
    return b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D);
  }
  if (b0 < 0xE0) {
    const auto b1 = p + 1 < token.size() ? static_cast<unsigned char>(token[p + 1]) : 0u;
    p += 2;
    return (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) || (b0 == 0xC4 && b1 == 0xA0);
  }
  return unicode::is_whitespace(unicode::next_char(token, p));
}

void trim_one(Encoding& e, bool add_prefix_space) {
  for (std::size_t i = 0; i < e.size(); ++i) {
    SpaceTrim t = count_spaces(e.tokens[i]);
    if (t.leading == 0 && t.trailing == 0) continue;
    Offsets& off = e.offsets[i];
    // A single space that add_prefix_space put there is not in the text.
    if (t.leading == 1 && add_prefix_space && (i == 0 || off.first == 0)) t.leading = 0;
    trim(off, t);
  }
}

}  // namespace

SpaceTrim count_spaces(std::string_view token) {
  SpaceTrim t;
  std::size_t p = 0;
  while (p < token.size()) {
    std::size_t q = p;
    if (!space_at(token, q)) break;
    ++t.leading;
    p = q;
  }
  if (p == token.size()) {
    t.trailing = t.leading;
    return t;
  }
  std::size_t end = token.size();
  while (end > p) {
    std::size_t b = end - 1;
    while (b > p && (static_cast<unsigned char>(token[b]) & 0xC0) == 0x80) --b;
    std::size_t q = b;
    if (!space_at(token, q)) break;
    ++t.trailing;
    end = b;
  }
  return t;
}

void trim(Offsets& off, SpaceTrim t) {
  if (t.leading > 0) off.first = std::min(off.first + t.leading, off.second);
  if (t.trailing > 0 && off.second >= t.trailing) off.second = std::max(off.second - t.trailing, off.first);
}

void trim_offsets(Encoding& e, bool add_prefix_space) {
  trim_one(e, add_prefix_space);
  for (Encoding& o : e.overflowing) trim_one(o, add_prefix_space);
}

void append_lossy_utf8(std::string_view bytes, std::string& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Accept the longest valid prefix; a broken or cut sequence becomes one U+FFFD.
    std::size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char c = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out.append(kReplacement);
      i += k;
    }
  }
}

std::string decode(const std::vector<std::string>& tokens) {
  std::string bytes;
  for (const std::string& t : tokens) {
    const std::size_t mark = bytes.size();
    bool all = true;
    for (std::size_t p = 0; p < t.size();) {
      const int b = char_byte(unicode::next_char(t, p));
      if (b < 0) {
        all = false;
        break;
      }
      bytes.push_back(static_cast<char>(b));
    }
    if (!all) {
      bytes.resize(mark);
      bytes.append(t);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(bytes, out);
  return out;
}

}  // namespace tavrin::tok::byte_level

namespace tavrin::tok {

namespace {
// The ByteLevel options, shared by its pre-tokenizer, post-processor and decoder.
void check_byte_level_keys(const nlohmann::json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "add_prefix_space", "trim_offsets", "use_regex"});
}
}  // namespace

PreTokenizerPtr ByteLevelPreTokenizer::from_json(const nlohmann::json& j, const std::string& what) {
  check_byte_level_keys(j, what);
  return std::make_unique<ByteLevelPreTokenizer>(json::get_bool(j, what, "add_prefix_space", true),
                                                 json::get_bool(j, what, "use_regex", true));
}

void ByteLevelPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  // Each piece is spelled in byte characters as it is cut, in one copy.
  const auto& spell = byte_level::spellings();
  s.split([&](std::size_t, NormalizedString&& piece, std::vector<Split>& out) {
    if (add_prefix_space_ && !piece.empty() && piece.get()[0] != ' ') piece.prepend(" ");
    if (!use_regex_) {
      piece.map_bytes(spell);
      out.push_back({std::move(piece), std::nullopt});
      return;
    }
    thread_local std::vector<PatternPiece> found;
    found.clear();
    pattern_.find_matches(piece.get(), found);
    if (found.size() == 1) {
      // Often the whole piece is one match (a word after an earlier split).
      piece.become_whole_slice();
      piece.map_bytes(spell);
      out.push_back({std::move(piece), std::nullopt});
    } else {
      // Room for all pieces at once, still growing geometrically over many calls.
      const std::size_t need = out.size() + found.size();
      if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
      for (const PatternPiece& p : found) out.push_back({piece.slice_mapped(p.start, p.end, spell), std::nullopt});
    }
    trim_scratch(found);
  });
}

PostProcessorPtr ByteLevelProcessor::from_json(const nlohmann::json& j) {
  const std::string what = "post_processor ByteLevel";
  check_byte_level_keys(j, what);
  return std::make_unique<ByteLevelProcessor>(json::get_bool(j, what, "add_prefix_space", true),
                                              json::get_bool(j, what, "trim_offsets", true));
}

std::optional<SingleLayout> ByteLevelProcessor::single_layout() const {
  // With add_prefix_space a token's trimming depends on where it stands.
  if (trim_offsets_ && add_prefix_space_) return std::nullopt;
  SingleLayout l;
  l.trim_spaces = trim_offsets_;
  return l;
}

void ByteLevelProcessor::process_encodings(std::vector<Encoding>& encodings, bool) const {
  if (!trim_offsets_) return;
  for (Encoding& e : encodings) byte_level::trim_offsets(e, add_prefix_space_);
}

DecoderPtr ByteLevelDecoder::from_json(const nlohmann::json& j) {
  check_byte_level_keys(j, "decoder ByteLevel");
  return std::make_unique<ByteLevelDecoder>();
}

void ByteLevelDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::string text = byte_level::decode(tokens);
  tokens.clear();
  tokens.push_back(std::move(text));
}

}  // namespace tavrin::tok
