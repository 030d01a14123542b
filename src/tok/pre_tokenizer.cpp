/*
 * Builds pre-tokenizers from JSON: make_pre_tokenizer checks the object, finds the builder for its
 * "type" in a static table and hands over both the object and the description used in error
 * messages. The builders defined here check the object's keys against the fields they know, then
 * read them and construct the stage. Sequence recurses through make_pre_tokenizer for its items,
 * while Punctuation and Split share parse_split_behavior. Code after json::fail relies on that
 * call not returning.
 */
#include "src/tok/pre_tokenizer.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_map>

#include "src/tok/byte_level.h"
#include "src/tok/json_util.h"
#include "src/tok/metaspace.h"
#include "src/tok/pre_tokenizers.h"
#include "src/tok/splitters.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;
using Builder = PreTokenizerPtr (*)(const Json&, const std::string& what);

PreTokenizerPtr build_sequence(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "pretokenizers"});
  const Json& list = json::require(j, what, "pretokenizers");
  if (!list.is_array()) json::fail(what, "field 'pretokenizers' must be a list");
  std::vector<PreTokenizerPtr> parts;
  // Parts run in list order on the same PreTokenizedString, so a later one works on what the
  // earlier ones left.
  for (const auto& item : list) parts.push_back(make_pre_tokenizer(item));
  return std::make_unique<SequencePreTokenizer>(std::move(parts));
}

// For types without settings: "type" is the one key they accept, and T must be
// default-constructible.
template <typename T>
PreTokenizerPtr build_plain(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type"});
  return std::make_unique<T>();
}

PreTokenizerPtr build_punctuation(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "behavior"});
  auto it = j.find("behavior");
  // A missing behavior means Isolated here, but one that is present must parse; Split has no such
  // default and requires the field.
  const SplitBehavior b = it == j.end() ? SplitBehavior::Isolated : parse_split_behavior(*it, what);
  return std::make_unique<PunctuationPreTokenizer>(b);
}

PreTokenizerPtr build_digits(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "individual_digits"});
  return std::make_unique<DigitsPreTokenizer>(json::get_bool(j, what, "individual_digits", false));
}

PreTokenizerPtr build_split(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "pattern", "behavior", "invert"});
  return std::make_unique<SplitPreTokenizer>(make_pattern(json::require(j, what, "pattern"), what),
                                             parse_split_behavior(json::require(j, what, "behavior"), what),
                                             json::get_bool(j, what, "invert", false));
}

// One line per pre-tokenizer type.
const std::unordered_map<std::string_view, Builder>& builders() {
  // The keys are views of string literals, which last as long as the program, so the table needs
  // no copies of its own.
  static const std::unordered_map<std::string_view, Builder> table = {
      {"Sequence", &build_sequence},
      {"BertPreTokenizer", &build_plain<BertPreTokenizer>},
      {"Whitespace", &build_plain<WhitespacePreTokenizer>},
      {"WhitespaceSplit", &build_plain<WhitespaceSplitPreTokenizer>},
      {"Punctuation", &build_punctuation},
      {"Digits", &build_digits},
      {"Split", &build_split},
      {"ByteLevel", &ByteLevelPreTokenizer::from_json},
      {"Metaspace", &MetaspacePreTokenizer::from_json},
      {"CharDelimiterSplit", &CharDelimiterSplit::from_json},
      {"UnicodeScripts", &UnicodeScriptsPreTokenizer::from_json},
  };
  return table;
}

}  // namespace

// Matching is exact and case-sensitive, so "isolated" is refused just like a value that is not a
// string.
SplitBehavior parse_split_behavior(const Json& v, const std::string& what) {
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s == "Removed") return SplitBehavior::Removed;
    if (s == "Isolated") return SplitBehavior::Isolated;
    if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (s == "Contiguous") return SplitBehavior::Contiguous;
    json::fail(what, "unsupported split behavior '" + s + "'");
  }
  json::fail(what, "field 'behavior' must be a string");
}

PreTokenizerPtr make_pre_tokenizer(const Json& j) {
  const std::string what = json::describe("pre_tokenizer", j);
  // Held while the builder runs: an item of a top-level Sequence is built with two guards alive,
  // its own and the Sequence's.
  json::NestingGuard guard(what);
  if (!j.is_object()) json::fail(what, "expected a JSON object");
  const std::string type = json::get_string(j, what, "type");
  auto it = builders().find(type);
  if (it == builders().end()) json::fail(what, "unsupported pre_tokenizer type '" + type + "'");
  return it->second(j, what);
}

}  // namespace tavrin::tok
