#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/pre_tokenizer.h"

namespace tavrin::tok {

// Cuts at every occurrence of one character, which is dropped.
class CharDelimiterSplit final : public PreTokenizer {
 public:
  explicit CharDelimiterSplit(char32_t delimiter) : delimiter_(delimiter) {}
  static PreTokenizerPtr from_json(const nlohmann::json& j, const std::string& what);
  void pre_tokenize(PreTokenizedString& s) const override;

 private:
  char32_t delimiter_;
};

// Cuts where the Unicode script changes. Hiragana, Katakana and Hangul count as Han,
// and spaces belong to no script (they join the piece before them).
class UnicodeScriptsPreTokenizer final : public PreTokenizer {
 public:
  static PreTokenizerPtr from_json(const nlohmann::json& j, const std::string& what);
  void pre_tokenize(PreTokenizedString& s) const override;
};

// The script of a character as a small number (equal numbers: same script), with the
// Han grouping above; kAnyScript for the space.
inline constexpr int kAnyScript = -1;
int script_of(char32_t c);

}  // namespace tavrin::tok
