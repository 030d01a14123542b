#include "src/sentencetransformers/sentencetransformers.h"

#include "src/sentencetransformers/page.h"

namespace tavrin::sentencetransformers {

std::variant<SentenceVectors, InferenceError> infer_long(std::string_view, const std::vector<std::string>&,
                                                         const tok::Tokenizer&, pipelines::GuardedSession&) {
  return InferenceError{"not built yet"};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>&,
                                 const tok::Tokenizer&, pipelines::GuardedSession&) {
  if (!text || text->empty()) return pipelines::html_reply(demo_page());
  return pipelines::error_reply("the sentence-transformers pipeline is not available in this build");
}

}  // namespace tavrin::sentencetransformers
