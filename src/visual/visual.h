#pragma once
// The visual pipeline: L2-normalised image embeddings from Base64 images, and
// text embeddings from the same kind of model's text side.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onnxruntime/src/session.h"
#include "onnxruntime/src/tensor/ndarray.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"
#include "src/visual/image/image.h"

namespace tavrin::visual {

// The response record and its JSON form (keys in byte order, json_writer.h).
using pipelines::Rows;
using pipelines::Shape;

struct VisualResponse {
  Rows outputs;
  Shape shape{};
  std::uint64_t took = 0;
};

std::string to_json(const VisualResponse& response);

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

// Channel means and standard deviations (R, G, B) the image towers were trained with.
inline constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// The model input of a decoded image: [1, 3, H, W], channel planes one after
// the other, each sample scaled to 0..1 (8 bit / 255, 16 bit / 65535, float as
// is), grey copied to R, G and B, alpha dropped, then (v - mean) / std.
ort::Array<float> to_input(const image::Image& image);

// Why the model cannot take an image of this size, naming both shapes (and
// `image_size` when known); empty when the model's single input fits.
std::string check_image_input(const std::vector<ort::Input>& inputs, std::size_t height, std::size_t width,
                              std::optional<std::uint64_t> image_size);

// Divides every value by the row's L2 norm; a zero row becomes NaN (null in JSON).
void normalise(std::vector<float>& row);

// Text rows are [1, 77]: the first ids, then this padding id.
inline constexpr std::size_t kTextLength = 77;
inline constexpr std::int64_t kTextPadding = 49407;

// Image side: decodes and checks, then runs under the session's lock. `image_size` is
// the model configuration's, named when the model refuses the image's shape.
std::variant<VisualEmbedding, BadImage, InferenceError> infer(std::string_view base64,
                                                              pipelines::GuardedSession& session,
                                                              std::optional<std::uint64_t> image_size = std::nullopt);

// The demo page for a missing or empty image; otherwise the job of the decoded
// image. A bad image is refused with 400 before the session is touched.
pipelines::Prepared prepare(const std::optional<std::string>& base64, pipelines::GuardedSession& session,
                            std::optional<std::uint64_t> image_size = std::nullopt);

pipelines::Reply timed_inference(const std::optional<std::string>& base64, pipelines::GuardedSession& session,
                                 std::optional<std::uint64_t> image_size = std::nullopt);

std::variant<VisualEmbedding, InferenceError> infer_text(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session);

pipelines::Prepared prepare_text(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

pipelines::Reply timed_text_inference(const std::optional<std::string>& text,
                                      const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                      pipelines::GuardedSession& session);

// "--visual": "/visual" and "/text-visual".
pipelines::Pipeline descriptor();

}  // namespace tavrin::visual
