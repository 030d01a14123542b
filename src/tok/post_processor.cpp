/*
 * Builds a post-processor from its JSON object: the "type" string selects a builder function in a
 * static table, and that builder reads the remaining fields. The builder for Sequence calls
 * make_post_processor again on each list item, so nested sequences recurse through the same checks
 * and the same table.
 */
#include "src/tok/post_processor.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_map>

#include "src/tok/byte_level.h"
#include "src/tok/json_util.h"
#include "src/tok/processors.h"
#include "src/tok/roberta.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;
using Builder = PostProcessorPtr (*)(const Json&);

PostProcessorPtr build_sequence(const Json& j) {
  const std::string what = "post_processor Sequence";
  json::check_keys(j, what, {"type", "processors"});
  const Json& list = json::require(j, what, "processors");
  if (!list.is_array()) json::fail(what, "field 'processors' must be a list");
  std::vector<PostProcessorPtr> parts;
  // List order is kept, and an empty list gives a sequence without parts.
  for (const auto& item : list) parts.push_back(make_post_processor(item));
  return std::make_unique<SequenceProcessor>(std::move(parts));
}

// One line per post-processor type.
const std::unordered_map<std::string_view, Builder>& builders() {
  static const std::unordered_map<std::string_view, Builder> table = {
      {"Sequence", &build_sequence},
      {"BertProcessing", &BertProcessing::from_json},
      {"TemplateProcessing", &TemplateProcessing::from_json},
      {"RobertaProcessing", &RobertaProcessing::from_json},
      {"ByteLevel", &ByteLevelProcessor::from_json},
  };
  return table;
}

}  // namespace

PostProcessorPtr make_post_processor(const Json& j) {
  const std::string what = json::describe("post_processor", j);
  // Lives until the builder has returned, so the guards of nested Sequence items are held at the
  // same time as this one.
  json::NestingGuard guard(what);
  if (!j.is_object()) json::fail(what, "expected a JSON object");
  const std::string type = json::get_string(j, what, "type");
  auto it = builders().find(type);
  if (it == builders().end()) json::fail(what, "unsupported post_processor type '" + type + "'");
  return it->second(j);
}

}  // namespace tavrin::tok
