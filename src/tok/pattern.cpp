/*
 * Cuts text into matched and unmatched pieces, given as byte ranges in text order and appended to
 * the caller's list. The finders share one scheme: last holds the end of the latest match, the gap
 * from there to the next match goes out as unmatched, and a tail follows if text remains. Empty
 * text gives a single unmatched piece {0, 0}. make_pattern picks the finder from the JSON
 * description.
 */
#include "src/tok/pattern.h"

#include <nlohmann/json.hpp>

#include "src/tok/byte_level.h"
#include "src/tok/json_util.h"

namespace tavrin::tok {

void LiteralPattern::find_matches(std::string_view text, std::vector<PatternPiece>& out) const {
  // An empty literal would be found at the same position again and again and the loop below would
  // not end, so it counts as no match.
  if (literal_.empty() || text.empty()) {
    out.push_back({0, text.size(), false});
    return;
  }
  std::size_t last = 0;
  std::size_t pos = text.find(literal_);
  while (pos != std::string_view::npos) {
    if (last < pos) out.push_back({last, pos, false});
    out.push_back({pos, pos + literal_.size(), true});
    // Searching on from the end of the match keeps matches apart: "aa" in "aaa" gives a match {0,
    // 2} and the tail {2, 3}.
    last = pos + literal_.size();
    pos = text.find(literal_, last);
  }
  if (last < text.size()) out.push_back({last, text.size(), false});
}

void RegexPattern::find_matches(std::string_view text, std::vector<PatternPiece>& out) const {
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  std::vector<std::pair<std::size_t, std::size_t>> found;
  re_.find_all(text, found);
  std::size_t last = 0;
  // Empty matches are kept as pieces of no length. For x* on "ab" the pieces are {0, 0} matched,
  // {0, 1} unmatched, {1, 1} matched, {1, 2} unmatched and {2, 2} matched.
  for (const auto& [s, e] : found) {
    if (last != s) out.push_back({last, s, false});
    out.push_back({s, e, true});
    last = e;
  }
  if (last != text.size()) out.push_back({last, text.size(), false});
}

// make_pattern compares these two strings character for character, so an equivalent regex spelled
// differently goes to RegexPattern.
const char* const kSpaceRunRegex = R"(\s+)";
const char* const kClipRegex = R"('s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";

namespace {

using byte_level::CharClass;
using byte_level::class_at;

// End of the run of characters of class k that starts at i.
std::size_t run_end(std::string_view text, std::size_t i, CharClass k) {
  while (i < text.size()) {
    std::size_t l = 0;
    if (class_at(text, i, l) != k) break;
    i += l;
  }
  return i;
}

// Length of the contraction ('s 't 're 've 'm 'll 'd) at text[i], or 0.
std::size_t contraction_at(std::string_view text, std::size_t i) {
  // The comparison is case-sensitive and does not look past the contraction: "'sun" yields "'s"
  // and then "un".
  if (text[i] != '\'' || i + 1 >= text.size()) return 0;
  const char d = text[i + 1];
  if (d == 's' || d == 't' || d == 'm' || d == 'd') return 2;
  if (i + 2 >= text.size()) return 0;
  const char e = text[i + 2];
  return (d == 'r' && e == 'e') || (d == 'v' && e == 'e') || (d == 'l' && e == 'l') ? 3 : 0;
}

// Appends the gap before a match and the match.
void push_match(std::vector<PatternPiece>& out, std::size_t& last, std::size_t start, std::size_t end) {
  if (last < start) out.push_back({last, start, false});
  out.push_back({start, end, true});
  last = end;
}

}  // namespace

void SpaceRunPattern::find_matches(std::string_view text, std::vector<PatternPiece>& out) const {
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    if (class_at(text, i, len) != CharClass::Space) {
      i += len;
      continue;
    }
    const std::size_t end = run_end(text, i + len, CharClass::Space);
    push_match(out, last, i, end);
    i = end;
  }
  // The test for empty text is needed because last equals the size there and no piece would go out
  // otherwise.
  if (last < text.size() || text.empty()) out.push_back({last, text.size(), false});
}

// 's|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+ : white space matches
// nothing, everything else starts a match.
void ClipPattern::find_matches(std::string_view text, std::vector<PatternPiece>& out) const {
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tried before the character classes, as in the regex, but just where a match may start. In
    // "!'s" the run that begins at "!" takes the apostrophe too, leaving "s" alone.
    if (const std::size_t c = contraction_at(text, i); c != 0) {
      push_match(out, last, i, i + c);
      i += c;
      continue;
    }
    std::size_t len = 0;
    const CharClass k = class_at(text, i, len);
    if (k == CharClass::Space) {
      i += len;
      continue;
    }
    // Numbers match one character at a time, other classes as whole runs: "don't 42" gives "don",
    // "'t", "4" and "2", with the blank as an unmatched gap.
    const std::size_t end = k == CharClass::Number ? i + len : run_end(text, i + len, k);
    push_match(out, last, i, end);
    i = end;
  }
  if (last < text.size() || text.empty()) out.push_back({last, text.size(), false});
}

std::unique_ptr<const Pattern> make_pattern(const nlohmann::json& j, const std::string& what) {
  // Exactly one key is required, which also makes begin() valid to read below.
  if (!j.is_object() || j.size() != 1) json::fail(what, "pattern must be {\"String\": ...} or {\"Regex\": ...}");
  const std::string kind = j.begin().key();
  const nlohmann::json& value = j.begin().value();
  if (!value.is_string()) json::fail(what, "pattern must be a string");
  if (kind == "String") return std::make_unique<LiteralPattern>(value.get<std::string>());
  if (kind == "Regex") {
    const std::string& re = value.get_ref<const std::string&>();
    if (re == kSpaceRunRegex) return std::make_unique<SpaceRunPattern>();
    if (re == kClipRegex) return std::make_unique<ClipPattern>();
    // A regex that fails to compile is reported again through json::fail, so that the message
    // names the normalizer or other object it belongs to.
    try {
      return std::make_unique<RegexPattern>(value.get<std::string>());
    } catch (const TokenizerError& e) {
      json::fail(what, e.what());
    }
  }
  json::fail(what, "unsupported pattern kind '" + kind + "'");
}

}  // namespace tavrin::tok
