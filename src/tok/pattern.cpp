#include "src/tok/pattern.h"

#include <nlohmann/json.hpp>

#include "src/tok/json_util.h"

namespace tavrin::tok {

void LiteralPattern::find_matches(std::string_view text, std::vector<PatternPiece>& out) const {
  if (literal_.empty() || text.empty()) {
    out.push_back({0, text.size(), false});
    return;
  }
  std::size_t last = 0;
  std::size_t pos = text.find(literal_);
  while (pos != std::string_view::npos) {
    if (last < pos) out.push_back({last, pos, false});
    out.push_back({pos, pos + literal_.size(), true});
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
  for (const auto& [s, e] : found) {
    if (last != s) out.push_back({last, s, false});
    out.push_back({s, e, true});
    last = e;
  }
  if (last != text.size()) out.push_back({last, text.size(), false});
}

std::unique_ptr<const Pattern> make_pattern(const nlohmann::json& j, const std::string& what) {
  if (!j.is_object() || j.size() != 1) json::fail(what, "pattern must be {\"String\": ...} or {\"Regex\": ...}");
  const std::string kind = j.begin().key();
  const nlohmann::json& value = j.begin().value();
  if (!value.is_string()) json::fail(what, "pattern must be a string");
  if (kind == "String") return std::make_unique<LiteralPattern>(value.get<std::string>());
  if (kind == "Regex") {
    try {
      return std::make_unique<RegexPattern>(value.get<std::string>());
    } catch (const TokenizerError& e) {
      json::fail(what, e.what());
    }
  }
  json::fail(what, "unsupported pattern kind '" + kind + "'");
}

}  // namespace tavrin::tok
