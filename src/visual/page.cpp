#include "src/visual/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::visual {

namespace {
constexpr const char* kInstruction =
    R"(                      <h3>POST an image in base64 to /visual as {"base64": "data:image/png;base64,..."} </h3>)";
}  // namespace

const std::string& demo_page() {
  static const std::string page = pipelines::render_demo_page("Tavrin Visual", kInstruction);
  return page;
}

}  // namespace tavrin::visual
