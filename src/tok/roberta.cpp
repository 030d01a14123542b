/*
 * Wraps sequences in cls and sep tokens and, if asked, first trims spaces from the offsets.
 * from_json() builds the processor from its settings, process_encodings() trims and then, with
 * special tokens enabled, calls wrap() on the encodings and their overflow windows.
 * single_layout() describes the result for one text as a fixed prefix and suffix where that is
 * possible.
 */
#include "src/tok/roberta.h"

#include <nlohmann/json.hpp>

#include "src/tok/byte_level.h"
#include "src/tok/json_util.h"

namespace tavrin::tok {

PostProcessorPtr RobertaProcessing::from_json(const nlohmann::json& j) {
  const std::string what = "post_processor RobertaProcessing";
  json::check_keys(j, what, {"type", "sep", "cls", "trim_offsets", "add_prefix_space"});
  // A missing field takes the default token and id, but one that is present must be well formed;
  // an explicit null is an error.
  auto pair = [&](const char* key, const char* token, std::uint32_t id) {
    auto it = j.find(key);
    if (it == j.end()) return std::make_pair(std::string(token), id);
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_string()) {
      json::fail(what, std::string("field '") + key + "' must be [token, id]");
    }
    return std::make_pair((*it)[0].get<std::string>(), json::as_id((*it)[1], what, key));
  };
  auto [sep, sep_id] = pair("sep", "</s>", 2);
  auto [cls, cls_id] = pair("cls", "<s>", 0);
  return std::make_unique<RobertaProcessing>(sep, sep_id, cls, cls_id, json::get_bool(j, what, "trim_offsets", true),
                                             json::get_bool(j, what, "add_prefix_space", true));
}

void RobertaProcessing::wrap(Encoding& e, bool first) const {
  Encoding out;
  out.reserve(e.size() + 2);
  // A second sequence opens with sep instead of cls, so each gains two tokens, 4 for a pair.
  out.push(first ? cls_id_ : sep_id_, 0, first ? cls_ : sep_, {0, 0}, 1, 1, std::nullopt);
  for (std::size_t i = 0; i < e.size(); ++i) {
    out.push(e.ids[i], 0, std::move(e.tokens[i]), e.offsets[i], 0, 1, e.words[i]);
  }
  out.push(sep_id_, 0, sep_, {0, 0}, 1, 1, std::nullopt);
  out.overflowing = std::move(e.overflowing);
  e = std::move(out);
}

std::optional<SingleLayout> RobertaProcessing::single_layout() const {
  // With add_prefix_space a token's trimming depends on where it stands.
  if (trim_offsets_ && add_prefix_space_) return std::nullopt;
  SingleLayout l;
  l.trim_spaces = trim_offsets_;
  l.before.push_back({cls_id_, 0, cls_});
  l.after.push_back({sep_id_, 0, sep_});
  l.type_id = 0;
  return l;
}

void RobertaProcessing::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
  // Trimming comes before the early return, so it applies without special tokens too, and before
  // wrap() adds entries with empty offsets.
  if (trim_offsets_) {
    for (Encoding& e : encodings) byte_level::trim_offsets(e, add_prefix_space_);
  }
  if (!add_special_tokens) return;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    for (Encoding& o : encodings[i].overflowing) wrap(o, i == 0);
    wrap(encodings[i], i == 0);
  }
}

}  // namespace tavrin::tok
