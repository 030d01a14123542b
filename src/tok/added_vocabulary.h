#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/normalized_string.h"
#include "src/tok/normalizer.h"
#include "src/tok/vocab.h"

namespace tavrin::tok {

// A token of the file's "added_tokens" list.
struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;  // matched in the normalized text rather than the original

  static AddedToken from_json(const nlohmann::json& j);
};

// Finds added tokens in text before the model sees it: tokens with normalized=false
// are matched in the original text, the others in the normalized text, longest match
// first at the leftmost position.
class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer);

  // Cuts the added tokens out of the text and normalizes the rest.
  // `first`, when given, normalizes a first piece that the text starts with instead.
  void extract_and_normalize(PreTokenizedString& text, const Normalizer* normalizer,
                             const Normalizer* first = nullptr) const;

  std::optional<std::uint32_t> token_to_id(std::string_view content) const;
  const AddedToken* by_id(std::uint32_t id) const;
  bool empty() const { return tokens_.empty(); }
  // Whether no match can reach across a blank, so cutting a text before a blank
  // finds the same tokens: no token holds one (normalized or not) or takes the
  // blanks after it (rstrip).
  bool matches_stop_at_blanks() const { return stop_at_blanks_; }
  // Whether no token holds a blank or ends with an ASCII letter or digit: a text cut
  // before a blank that follows a letter or digit is then never cut at a token's end.
  bool no_match_ends_before_blanks_after_alnum() const { return !holds_blank_ && !ends_alnum_; }
  // Whether every token is ASCII and none asks for word boundaries: a text cut before
  // a CJK ideograph then finds the same tokens.
  bool matches_stop_at_ideographs() const { return ascii_ && !single_word_; }

 private:
  // Byte trie over token contents; values index into tokens_.
  class Matcher {
   public:
    void add(std::string_view pattern, std::size_t token);
    bool empty() const { return nodes_.size() <= 1; }
    // Leftmost-longest match starting at or after `from`: (start, end, token).
    bool find(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end, std::size_t& token) const;

   private:
    struct Node {
      std::vector<std::pair<unsigned char, std::uint32_t>> next;
      std::optional<std::size_t> token;
    };
    std::vector<Node> nodes_{Node{}};
    bool first_byte_[256] = {};
  };

  void split_matches(const Matcher& m, NormalizedString&& s, std::vector<Split>& out) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
  Matcher original_;
  Matcher normalized_;
  bool stop_at_blanks_ = true;
  bool holds_blank_ = false;
  bool ends_alnum_ = false;
  bool ascii_ = true;
  bool single_word_ = false;
};

}  // namespace tavrin::tok
