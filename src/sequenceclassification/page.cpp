#include "src/sequenceclassification/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::sequenceclassification {

const std::string& demo_page() {
  static const std::string page = pipelines::render_demo_page("Tavrin Classification", pipelines::text_form("/text-classification", "Enter some text to classify."));
  return page;
}

}  // namespace tavrin::sequenceclassification
