#include "src/questionanswering/questionanswering.h"

#include "src/questionanswering/page.h"

namespace tavrin::questionanswering {

std::variant<Answer, InferenceError> infer(std::string_view, std::string_view, const std::vector<std::string>&,
                                           const tok::Tokenizer&, std::uint64_t, pipelines::GuardedSession&) {
  return InferenceError{"not built yet"};
}

pipelines::Reply timed_inference(const std::optional<std::string>& question, const std::optional<std::string>& context,
                                 const std::vector<std::string>&, const tok::Tokenizer&, std::uint64_t,
                                 pipelines::GuardedSession&) {
  if (!question || question->empty() || !context || context->empty()) return pipelines::html_reply(demo_page());
  return pipelines::error_reply("the question-answering pipeline is not available in this build");
}

}  // namespace tavrin::questionanswering
