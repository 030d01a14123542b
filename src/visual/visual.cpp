#include "src/visual/visual.h"

#include "src/sentencetransformers/page.h"
#include "src/visual/page.h"

namespace tavrin::visual {

std::variant<VisualEmbedding, BadImage, InferenceError> infer(std::string_view, pipelines::GuardedSession&,
                                                              std::optional<std::uint64_t>) {
  return InferenceError{"not built yet"};
}

pipelines::Reply timed_inference(const std::optional<std::string>& base64, pipelines::GuardedSession&,
                                 std::optional<std::uint64_t>) {
  if (!base64 || base64->empty()) return pipelines::html_reply(demo_page());
  return pipelines::error_reply("the visual pipeline is not available in this build");
}

std::variant<VisualEmbedding, InferenceError> infer_text(std::string_view, const std::vector<std::string>&,
                                                         const tok::Tokenizer&, pipelines::GuardedSession&) {
  return InferenceError{"not built yet"};
}

pipelines::Reply timed_text_inference(const std::optional<std::string>& text, const std::vector<std::string>&,
                                      const tok::Tokenizer&, pipelines::GuardedSession&) {
  if (!text || text->empty()) return pipelines::html_reply(sentencetransformers::demo_page());
  return pipelines::error_reply("the text-visual pipeline is not available in this build");
}

}  // namespace tavrin::visual
