#pragma once
// Token classification: named entities with labels, raw scores and character
// offsets, window by window.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/lib/model_config.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/normalized_string.h"
#include "src/tok/tokenizer.h"

namespace tavrin::tokenclassification {

// The response record and its JSON form (keys in byte order, json_writer.h).
using pipelines::Rows;
using pipelines::Shape;

struct EntityResponseItem {
  std::string text;
  std::string label;
  std::uint64_t id = 0;
  float score = 0.0f;
  Shape offset{};
};

struct EncodeTokenClassificationResponse {
  std::string text;
  std::vector<EntityResponseItem> entities;
  Shape shape{};
  std::uint64_t took = 0;
};

std::string to_json(const EntityResponseItem& item);
std::string to_json(const EncodeTokenClassificationResponse& response);

using pipelines::InferenceError;

struct Entities {
  std::vector<EntityResponseItem> entities;  // all windows, in order
  pipelines::Shape shape;                    // [number of entities, 1]
};

// The request text with the byte position of every character, so entity
// texts can be cut by character offsets.
class CharText {
 public:
  explicit CharText(std::string_view text);
  std::size_t size() const { return bounds_.size() - 1; }
  // Characters [start, end), both limited to the text; empty when end < start.
  std::string_view slice(std::size_t start, std::size_t end) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> bounds_;  // byte start of each character, then the text's length
};

struct BestClass {
  std::size_t index = 0;
  float score = -999.0f;
};

// The first strict maximum above -999; NaN never wins.
BestClass best_class(const float* lane, std::size_t width, std::ptrdiff_t stride);

// Groups one window's tokens into entities and appends them to `out`. The
// lanes of `output` along its last axis are the window's tokens in order.
std::optional<InferenceError> group_entities(const ort::ArrayView<const float>& output,
                                             const std::vector<tok::Offsets>& offsets,
                                             const std::vector<NamedEntity>& named_entities, const CharText& text,
                                             std::vector<EntityResponseItem>& out);

std::variant<Entities, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                  const std::vector<NamedEntity>& named_entities,
                                                  const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// The demo page for a missing or empty text; otherwise the entities as JSON,
// or a 500 naming why the model gave no answer.
// The demo page for a missing or empty text; otherwise the job of its windows.
pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const std::vector<NamedEntity>& named_entities, const tok::Tokenizer& tokenizer,
                            pipelines::GuardedSession& session);

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const std::vector<NamedEntity>& named_entities, const tok::Tokenizer& tokenizer,
                                 pipelines::GuardedSession& session);

// "--token-classification" and "/token-classification".
pipelines::Pipeline descriptor();

}  // namespace tavrin::tokenclassification
