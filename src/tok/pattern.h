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

// {"String": "..."} or {"Regex": "..."}, as Split and Replace write it.
std::unique_ptr<const Pattern> make_pattern(const nlohmann::json& j, const std::string& what);

}  // namespace tavrin::tok
