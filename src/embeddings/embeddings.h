#pragma once
// The embeddings pipeline: the model's raw output vectors for a text of any
// length, window after window.

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::embeddings {

struct Embeddings {
  pipelines::Rows rows;    // every vector along the first output's last axis, window by window
  pipelines::Shape shape;  // [windows, length of the first row]
};

using pipelines::InferenceError;

// Tokenizes, then holds the session's lock for every window's run.
std::variant<Embeddings, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                    const tok::Tokenizer& tokenizer,
                                                    pipelines::GuardedSession& session);

// The demo page for a missing or empty text; otherwise the job of its windows.
// An answer over `max_answer_bytes` is refused with 413 before it is built,
// before any run when the model's output shape already shows it.
pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            std::size_t max_answer_bytes = std::numeric_limits<std::size_t>::max());

// The demo page for a missing or empty text; otherwise the EncodeResponse as
// JSON, or a 500 naming why the model gave no answer.
pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// "--embeddings" (the default pipeline), "/" and "/embeddings".
pipelines::Pipeline descriptor();

}  // namespace tavrin::embeddings
