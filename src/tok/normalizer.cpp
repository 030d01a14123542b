/*
 * Turns a JSON description into a normalizer object. make_normalizer reads the "type" field, finds
 * the matching function in the table from builders(), and hands it the JSON together with the
 * label used in error messages. The builders defined here check the object's keys before they read
 * its options. A sequence calls back into make_normalizer for its list items, so nested
 * descriptions become a tree whose parents own their children.
 */
#include "src/tok/normalizer.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_map>

#include "src/tok/json_util.h"
#include "src/tok/normalizers.h"
#include "src/tok/precompiled.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;
using Builder = NormalizerPtr (*)(const Json&, const std::string& what);

// List order is the order in which the parts later run on the text. An empty list is accepted and
// gives a normalizer that changes nothing.
NormalizerPtr build_sequence(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "normalizers"});
  const Json& list = json::require(j, what, "normalizers");
  if (!list.is_array()) json::fail(what, "field 'normalizers' must be a list");
  std::vector<NormalizerPtr> parts;
  for (const auto& item : list) parts.push_back(make_normalizer(item));
  return std::make_unique<SequenceNormalizer>(std::move(parts));
}

NormalizerPtr build_bert(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "clean_text", "handle_chinese_chars", "strip_accents", "lowercase"});
  // Read before strip_accents because it supplies that option's default: {"lowercase": false}
  // alone leaves accents in place, while adding "strip_accents": true strips them and still keeps
  // the case.
  const bool lowercase = json::get_bool(j, what, "lowercase", true);
  // Accents follow lowercasing unless set explicitly.
  const bool strip = json::get_optional_bool(j, what, "strip_accents").value_or(lowercase);
  return std::make_unique<BertNormalizer>(json::get_bool(j, what, "clean_text", true),
                                          json::get_bool(j, what, "handle_chinese_chars", true), strip, lowercase);
}

template <typename T>
NormalizerPtr build_plain(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type"});
  return std::make_unique<T>();
}

// The form is a template argument so that each instance is a plain function whose address fits
// Builder.
template <UnicodeForm F>
NormalizerPtr build_unicode(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type"});
  return std::make_unique<UnicodeNormalizer>(F);
}

NormalizerPtr build_strip(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "strip_left", "strip_right"});
  return std::make_unique<StripNormalizer>(json::get_bool(j, what, "strip_left", true),
                                           json::get_bool(j, what, "strip_right", true));
}

NormalizerPtr build_replace(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "pattern", "content"});
  return std::make_unique<ReplaceNormalizer>(make_pattern(json::require(j, what, "pattern"), what),
                                             json::get_string(j, what, "content"));
}

NormalizerPtr build_prepend(const Json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "prepend"});
  return std::make_unique<PrependNormalizer>(json::get_string(j, what, "prepend"));
}

// One line per normalizer type.
const std::unordered_map<std::string_view, Builder>& builders() {
  // Keys are views of string literals, which live as long as the program; a key made from a
  // temporary string would dangle.
  static const std::unordered_map<std::string_view, Builder> table = {
      {"Sequence", &build_sequence},
      {"BertNormalizer", &build_bert},
      {"Lowercase", &build_plain<LowercaseNormalizer>},
      {"StripAccents", &build_plain<StripAccentsNormalizer>},
      {"Strip", &build_strip},
      {"NFC", &build_unicode<UnicodeForm::NFC>},
      {"NFD", &build_unicode<UnicodeForm::NFD>},
      {"NFKC", &build_unicode<UnicodeForm::NFKC>},
      {"NFKD", &build_unicode<UnicodeForm::NFKD>},
      {"Replace", &build_replace},
      {"Prepend", &build_prepend},
      {"Precompiled", &PrecompiledNormalizer::from_json},
  };
  return table;
}

}  // namespace

NormalizerPtr make_normalizer(const Json& j) {
  const std::string what = json::describe("normalizer", j);
  // Held until this function returns, so it still covers the builder call below and the recursion
  // through build_sequence.
  json::NestingGuard guard(what);
  if (!j.is_object()) json::fail(what, "expected a JSON object");
  const std::string type = json::get_string(j, what, "type");
  auto it = builders().find(type);
  // json::fail must not return here, since the next statement dereferences the iterator.
  if (it == builders().end()) json::fail(what, "unsupported normalizer type '" + type + "'");
  return it->second(j, what);
}

}  // namespace tavrin::tok
