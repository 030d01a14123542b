#include "src/tokenclassification/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::tokenclassification {

const std::string& demo_page() {
  static const std::string page = pipelines::render_demo_page("Tavrin Token Classification", pipelines::text_form("/token-classification", "Enter some text to classify."));
  return page;
}

}  // namespace tavrin::tokenclassification
