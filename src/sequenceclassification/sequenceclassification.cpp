#include "src/sequenceclassification/sequenceclassification.h"

#include "src/sequenceclassification/page.h"

namespace tavrin::sequenceclassification {

std::variant<Logits, InferenceError> infer_long(std::string_view, const std::vector<std::string>&,
                                                const tok::Tokenizer&, pipelines::GuardedSession&) {
  return InferenceError{"not built yet"};
}

std::variant<Logits, InferenceError> infer_pair(std::string_view, std::string_view, const std::vector<std::string>&,
                                                const tok::Tokenizer&, pipelines::GuardedSession&) {
  return InferenceError{"not built yet"};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::optional<std::string>&,
                                 const std::vector<std::string>&, const tok::Tokenizer&, pipelines::GuardedSession&) {
  if (!text || text->empty()) return pipelines::html_reply(demo_page());
  return pipelines::error_reply("the sequence-classification pipeline is not available in this build");
}

}  // namespace tavrin::sequenceclassification
