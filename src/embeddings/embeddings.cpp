#include "src/embeddings/embeddings.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "src/embeddings/page.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/tok/tokenize.h"

namespace tavrin::embeddings {

using pipelines::append_lanes;

std::variant<Embeddings, InferenceError> infer_long(std::string_view text,
                                                    const std::vector<std::string>& input_names,
                                                    const tok::Tokenizer& tokenizer,
                                                    pipelines::GuardedSession& session) {
  const auto lock = metrics::lock_timed(session.mutex);
  tok::TokenWindows windows = metrics::timed_tokenization(
      [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });

  Embeddings result;
  if (auto error = pipelines::for_each_window(session, windows.inputs, [&](std::size_t, const auto& view) {
        append_lanes(view, result.rows);
        return std::optional<InferenceError>();
      })) {
    return *std::move(error);
  }
  if (result.rows.empty()) return InferenceError{"the model's first output holds no vectors"};
  result.shape = {windows.inputs.size(), result.rows.front().size()};
  return result;
}

pipelines::Reply timed_inference(const std::optional<std::string>& text,
                                 const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  if (!text || text->empty()) return pipelines::html_reply(demo_page());
  return pipelines::timed_reply([&] { return infer_long(*text, input_names, tokenizer, session); },
                                [&](Embeddings& embeddings, std::uint64_t took) {
                                  pipelines::EncodeResponse response;
                                  response.text = *text;
                                  response.outputs = std::move(embeddings.rows);
                                  response.shape = embeddings.shape;
                                  response.took = took;
                                  return pipelines::json_reply(pipelines::to_json(response));
                                });
}

}  // namespace tavrin::embeddings
