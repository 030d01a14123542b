#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/normalized_string.h"
#include "src/tok/regex.h"

namespace tavrin::tok {

// Matches a literal string, left to right, without overlaps.
class LiteralPattern final : public Pattern {
 public:
  explicit LiteralPattern(std::string literal) : literal_(std::move(literal)) {}
  void find_matches(std::string_view text, std::vector<PatternPiece>& out) const override;
  const std::string& literal() const { return literal_; }

 private:
  std::string literal_;
};

class RegexPattern final : public Pattern {
 public:
  explicit RegexPattern(const std::string& pattern) : re_(pattern) {}
  void find_matches(std::string_view text, std::vector<PatternPiece>& out) const override;

 private:
  Regex re_;
};

// Regexes that real tokenizer files use, matched by hand: they give exactly the
// pieces Oniguruma gives for the same regex (tested on text and fuzzed input), several
// times faster. make_pattern picks them for these exact regex strings.
extern const char* const kSpaceRunRegex;  // \s+
extern const char* const kClipRegex;      // CLIP's word pattern

class SpaceRunPattern final : public Pattern {
 public:
  void find_matches(std::string_view text, std::vector<PatternPiece>& out) const override;
};

class ClipPattern final : public Pattern {
 public:
  void find_matches(std::string_view text, std::vector<PatternPiece>& out) const override;
};

// {"String": "..."} or {"Regex": "..."}, as Split and Replace write it.
std::unique_ptr<const Pattern> make_pattern(const nlohmann::json& j, const std::string& what);

}  // namespace tavrin::tok
