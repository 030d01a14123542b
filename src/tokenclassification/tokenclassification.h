#pragma once
// Token classification: named entities with labels, raw scores and character
// offsets, window by window.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/lib/model_config.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::tokenclassification {

using pipelines::InferenceError;

struct Entities {
  std::vector<pipelines::EntityResponseItem> entities;  // all windows, in order
  pipelines::Shape shape;                               // [number of entities, 1]
};

std::variant<Entities, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                  const std::vector<NamedEntity>& named_entities,
                                                  const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const std::vector<NamedEntity>& named_entities, const tok::Tokenizer& tokenizer,
                                 pipelines::GuardedSession& session);

}  // namespace tavrin::tokenclassification
