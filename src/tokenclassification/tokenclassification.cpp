#include "src/tokenclassification/tokenclassification.h"

#include "src/tokenclassification/page.h"

namespace tavrin::tokenclassification {

std::variant<Entities, InferenceError> infer_long(std::string_view, const std::vector<std::string>&,
                                                  const std::vector<NamedEntity>&, const tok::Tokenizer&,
                                                  pipelines::GuardedSession&) {
  return InferenceError{"not built yet"};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>&,
                                 const std::vector<NamedEntity>&, const tok::Tokenizer&, pipelines::GuardedSession&) {
  if (!text || text->empty()) return pipelines::html_reply(demo_page());
  return pipelines::error_reply("the token-classification pipeline is not available in this build");
}

}  // namespace tavrin::tokenclassification
