/*
 * Renders the demo page on the first call and hands out a reference to that same string from then
 * on.
 */
#include "src/sentencetransformers/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::sentencetransformers {

const std::string& demo_page() {
  static const std::string page = pipelines::render_demo_page("Tavrin Sentence-Transformers", pipelines::text_form("/sentence-transformers", "Enter some text to convert to sentence embeddings."));
  return page;
}

}  // namespace tavrin::sentencetransformers
