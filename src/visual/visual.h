#pragma once
// The visual pipeline: L2-normalised image embeddings from Base64 images, and
// text embeddings from the same kind of model's text side.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::visual {

using pipelines::InferenceError;

struct VisualEmbedding {
  pipelines::Rows rows;
  pipelines::Shape shape;  // [1, length of the first row]
};

// A request the caller can mend (bad Base64, an undecodable image, an image
// the model does not take): answered 400.
struct BadImage {
  std::string message;
};

// Image side: takes the lock first, then decodes and runs. `image_size` is
// the model configuration's, named when the model refuses the image's shape.
std::variant<VisualEmbedding, BadImage, InferenceError> infer(std::string_view base64,
                                                              pipelines::GuardedSession& session,
                                                              std::optional<std::uint64_t> image_size = std::nullopt);

pipelines::Reply timed_inference(const std::optional<std::string>& base64, pipelines::GuardedSession& session,
                                 std::optional<std::uint64_t> image_size = std::nullopt);

std::variant<VisualEmbedding, InferenceError> infer_text(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session);

pipelines::Reply timed_text_inference(const std::optional<std::string>& text,
                                      const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                      pipelines::GuardedSession& session);

}  // namespace tavrin::visual
