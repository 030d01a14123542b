#include "src/questionanswering/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::questionanswering {

namespace {
constexpr const char* kForm = R"(                      <form method="GET" action="/question-answering">
                        <input type="text" name="question" placeholder="question" size="80">
                        <br>
                        <input type="text" name="context" placeholder="context" size="80">
                        <br>
                        <input type="submit" value="go">
                        <p><em>Enter a question and the document context to get an answer.</em></p>
                      </form>)";
}  // namespace

const std::string& demo_page() {
  static const std::string page = pipelines::render_demo_page("Tavrin Question Answering", kForm);
  return page;
}

}  // namespace tavrin::questionanswering
