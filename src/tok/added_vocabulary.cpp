/*
 * Cuts a tokenizer's added tokens out of a text before the rest goes on to the model. The
 * constructor sorts the tokens into two byte tries, one matched against the original text and one
 * against the normalized text, and works out the flags that tell callers where a text may be cut.
 * After that the lookups are const and share only this data. extract_and_normalize runs
 * split_matches with the first trie, normalizes what is left, then runs it again with the second.
 */
#include "src/tok/added_vocabulary.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "src/tok/json_util.h"

namespace tavrin::tok {

AddedToken AddedToken::from_json(const nlohmann::json& j) {
  const std::string what = "added_tokens";
  json::check_keys(j, what, {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"});
  AddedToken t;
  t.content = json::get_string(j, what, "content");
  if (!unicode::is_valid_utf8(t.content)) json::fail(what, "a token is not valid UTF-8");
  t.id = json::as_id(json::require(j, what, "id"), what, "id");
  if (t.id >= Vocab::kMaxId) json::fail(what, "token id " + std::to_string(t.id) + " is out of range");
  t.special = json::get_bool(j, what, "special", false);
  t.single_word = json::get_bool(j, what, "single_word", false);
  t.lstrip = json::get_bool(j, what, "lstrip", false);
  t.rstrip = json::get_bool(j, what, "rstrip", false);
  // The default is the opposite of special, so special must be read first: a special token without
  // this field is matched in the original text.
  t.normalized = json::get_bool(j, what, "normalized", !t.special);
  return t;
}

// Walks down from the root, adding nodes where a byte has no edge yet. Node 0 is the root and
// never a child, so index 0 can mean "no child". Adding "ab" and then "ac" makes nodes 1 (a), 2
// (ab) and 3 (ac). Nodes refer to each other by index because the vector may move them as it
// grows.
void AddedVocabulary::Matcher::add(std::string_view pattern, std::size_t token) {
  if (pattern.empty()) return;
  std::uint32_t node = 0;
  for (char ch : pattern) {
    const auto b = static_cast<unsigned char>(ch);
    std::uint32_t child = 0;
    for (const auto& [byte, idx] : nodes_[node].next) {
      if (byte == b) child = idx;
    }
    if (child == 0) {
      child = static_cast<std::uint32_t>(nodes_.size());
      nodes_[node].next.emplace_back(b, child);
      nodes_.emplace_back();
    }
    node = child;
  }
  // The first token with a given content keeps it.
  if (!nodes_[node].token) nodes_[node].token = token;
  // find skips start positions whose byte is not marked here, so a pattern left out of this table
  // would never be found.
  first_byte_[static_cast<unsigned char>(pattern[0])] = true;
}

// Tries each start position in turn and follows the trie as far as it goes, remembering the last
// node that held a token. With "ab" and "abcd" in the trie, "xabcx" gives start 1 and end 3: the
// walk goes on to c but falls back to the match already stored. The outputs are left untouched
// when the result is false.
bool AddedVocabulary::Matcher::find(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end,
                                    std::size_t& token) const {
  for (std::size_t s = from; s < text.size(); ++s) {
    if (!first_byte_[static_cast<unsigned char>(text[s])]) continue;
    std::uint32_t node = 0;
    bool found = false;
    for (std::size_t i = s; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      std::uint32_t child = 0;
      for (const auto& [byte, idx] : nodes_[node].next) {
        if (byte == b) child = idx;
      }
      if (child == 0) break;
      node = child;
      if (nodes_[node].token) {
        found = true;
        end = i + 1;
        token = *nodes_[node].token;
      }
    }
    if (found) {
      start = s;
      return true;
    }
  }
  return false;
}

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)) {
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const AddedToken& t = tokens_[i];
    // emplace does not overwrite, so with duplicate contents or ids the earlier token in the list
    // wins in both maps.
    ids_.emplace(t.content, t.id);
    by_id_.emplace(t.id, i);
    const auto has_blank = [](std::string_view s) { return s.find(' ') != std::string_view::npos; };
    const auto ends_alnum = [](std::string_view s) {
      return !s.empty() && std::isalnum(static_cast<unsigned char>(s.back())) != 0;
    };
    if (t.rstrip || has_blank(t.content)) stop_at_blanks_ = false;
    for (char c : t.content) ascii_ = ascii_ && static_cast<unsigned char>(c) < 0x80;
    single_word_ = single_word_ || t.single_word;
    holds_blank_ = holds_blank_ || has_blank(t.content);
    ends_alnum_ = ends_alnum_ || ends_alnum(t.content);
    // The content goes through the same kind of normalization as the text it will be compared
    // with. The flags look at both forms, because normalizing can add or remove blanks and change
    // the last character. A content that normalizes to nothing is ignored by the trie, yet
    // token_to_id still finds it.
    if (t.normalized) {
      NormalizedString s(t.content);
      if (normalizer != nullptr) normalizer->normalize(s);
      if (has_blank(s.get())) stop_at_blanks_ = false;
      holds_blank_ = holds_blank_ || has_blank(s.get());
      ends_alnum_ = ends_alnum_ || ends_alnum(s.get());
      normalized_.add(s.get(), i);
    } else {
      original_.add(t.content, i);
    }
  }
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  auto it = ids_.find(content);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// Gives null for an unknown id, otherwise a pointer into tokens_, which this object owns.
const AddedToken* AddedVocabulary::by_id(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

namespace {

// Whether the text next to a match continues a word, for single_word tokens.
bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  // Steps back over UTF-8 continuation bytes to the lead byte of the last character: for "é" (C3
  // A9) it goes from index 1 to 0.
  std::size_t b = s.size() - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t i = b;
  return unicode::is_word_char(unicode::next_char(s, i));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  return unicode::is_word_char(unicode::next_char(s, i));
}

// Byte index where the white space at the end of s begins.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t b = end - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    // next_char advances its index, so it works on a copy and b still marks where the character
    // begins.
    std::size_t i = b;
    if (!unicode::is_whitespace(unicode::next_char(s, i))) break;
    end = b;
  }
  return end;
}

// Counts bytes, not characters, so the result can be added straight to an offset.
std::size_t leading_space_len(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!unicode::is_whitespace(unicode::next_char(s, j))) break;
    i = j;
  }
  return i;
}

}  // namespace

// Turns s into a run of pieces in text order: a match carries its token, and the text between
// matches carries none.
void AddedVocabulary::split_matches(const Matcher& m, NormalizedString&& s, std::vector<Split>& out) const {
  const std::string& text = s.get();
  if (m.empty() || text.empty()) {
    // text refers into s, so it must not be used once s has been moved; both whole-piece exits
    // return at once.
    out.push_back({std::move(s), std::nullopt});
    return;
  }
  std::size_t done = 0;  // end of the last emitted piece
  std::size_t from = 0;  // where the next search starts
  bool any = false;
  std::size_t start = 0, end = 0, idx = 0;
  while (from < text.size() && m.find(text, from, start, end, idx)) {
    // Set before the single_word test, so a rejected match is stepped over whole. With the
    // single_word token "cat", "concat cat" first matches at 3 to 6, is refused because of the n
    // before it, and then matches at 7 to 10.
    from = end;
    const AddedToken& t = tokens_[idx];
    if (t.single_word) {
      const bool space_before = start == 0 || !ends_with_word(std::string_view(text).substr(0, start));
      const bool space_after = end == text.size() || !starts_with_word(std::string_view(text).substr(end));
      if (!space_before || !space_after) continue;
    }
    // White space already taken by the token before must not be taken twice. In "<a> <b>", if <a>
    // has rstrip and <b> has lstrip, the first piece ends at 4; the blank seen from <b> begins at
    // 3, and max keeps start at 4.
    if (t.lstrip) start = std::max(trailing_space_start(std::string_view(text).substr(0, start)), done);
    if (t.rstrip) end += leading_space_len(std::string_view(text).substr(end));
    if (done < start) out.push_back({s.slice(done, start), std::nullopt});
    NormalizedString piece = s.slice(start, end);
    // The offsets are relative to the piece, and the token's text is the piece's own text,
    // including any white space taken by lstrip or rstrip. It is built before the piece is moved
    // away.
    std::vector<Token> tokens{{t.id, piece.get(), {0, piece.size()}}};
    out.push_back({std::move(piece), std::move(tokens)});
    done = end;
    any = true;
  }
  if (!any) {
    out.push_back({std::move(s), std::nullopt});
    return;
  }
  if (done < text.size()) out.push_back({s.slice(done, text.size()), std::nullopt});
}

void AddedVocabulary::extract_and_normalize(PreTokenizedString& text, const Normalizer* normalizer,
                                            const Normalizer* first) const {
  // This pass has to come before normalization, which could change the very characters these
  // tokens are matched by.
  if (!original_.empty()) {
    text.split([&](std::size_t, NormalizedString&& s, std::vector<Split>& out) {
      split_matches(original_, std::move(s), out);
    });
  }
  // Empty pieces are dropped, so piece 0 reaches here only when the text starts with it.
  text.split([&](std::size_t i, NormalizedString&& s, std::vector<Split>& out) {
    const Normalizer* n = i == 0 && first != nullptr ? first : normalizer;
    // Normalizing comes before the search because the second trie holds normalized contents. A
    // null normalizer leaves the piece as it is.
    if (n != nullptr) n->normalize(s);
    split_matches(normalized_, std::move(s), out);
  });
}

}  // namespace tavrin::tok
