#include "src/embeddings/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::embeddings {

const std::string& demo_page() {
  static const std::string page = pipelines::render_demo_page("Tavrin Embeddings", pipelines::text_form("/", "Enter some text to convert to embeddings."));
  return page;
}

}  // namespace tavrin::embeddings
