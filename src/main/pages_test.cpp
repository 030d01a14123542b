/*
 * Checks the demo pages as plain strings, with substring searches and regular expressions and
 * without a browser. The tests go from what the six pages share, through each page's own heading,
 * form and hint, to the result panel and its script. The searches compare exact markup, in places
 * down to the indentation, so a change to a page's template usually needs a matching change here.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "src/embeddings/page.h"
#include "src/questionanswering/page.h"
#include "src/sentencetransformers/page.h"
#include "src/sequenceclassification/page.h"
#include "src/tokenclassification/page.h"
#include "src/visual/page.h"

namespace tavrin {
namespace {

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

TEST(DemoPages, SharedLayout) {
  const std::string* pages[] = {
      &embeddings::demo_page(),          &sentencetransformers::demo_page(), &sequenceclassification::demo_page(),
      &tokenclassification::demo_page(), &questionanswering::demo_page(),    &visual::demo_page()};
  for (const std::string* page : pages) {
    // rfind with position 0 can match only at the very start, so a result of 0 means that the page
    // begins with this text, including its newline and indentation.
    EXPECT_EQ(page->rfind("\n            <html>", 0), 0u);
    EXPECT_TRUE(page->ends_with("</html>\n        "));
    EXPECT_TRUE(has(*page, "<title>Tavrin Inference Server</title>"));
    EXPECT_TRUE(has(*page, "<meta name=\"viewport\" content=\"width=device-width\">"));
    EXPECT_TRUE(has(*page, "<section class=\"section section-white\">"));
    EXPECT_TRUE(has(*page, "alt=\"Logo\" height=\"30\">"));
    EXPECT_TRUE(has(*page, "<pre id=\"metadata\"></pre>"));
    EXPECT_TRUE(has(*page, "fetch(\"/metadata\")"));
    EXPECT_TRUE(has(*page, "JSON.stringify(metadata.model_config, null, 2)"));
    // Nothing is loaded from another host.
    EXPECT_FALSE(std::regex_search(*page, std::regex(R"((src|href)=["']?(https?:)?//)")));
  }
}

TEST(DemoPages, PerPageParts) {
  // The page is held by reference, so nothing is copied; demo_page returns a reference to a string
  // that outlives the table.
  struct Case {
    const std::string& page;
    const char* heading;
    const char* action;
    const char* hint;
  };
  // Only the four pages with a single text field fit this table. Question answering has two fields
  // and the visual page has no form, so both are checked separately below.
  const Case cases[] = {
      {embeddings::demo_page(), "Tavrin Embeddings", "/", "Enter some text to convert to embeddings."},
      {sentencetransformers::demo_page(), "Tavrin Sentence-Transformers", "/sentence-transformers",
       "Enter some text to convert to sentence embeddings."},
      {sequenceclassification::demo_page(), "Tavrin Classification", "/text-classification",
       "Enter some text to classify."},
      {tokenclassification::demo_page(), "Tavrin Token Classification", "/token-classification",
       "Enter some text to classify."},
  };
  for (const auto& c : cases) {
    // The heading must follow the logo's tag directly, which ties the text to the header and not
    // to some other place on the page.
    EXPECT_TRUE(has(c.page, std::string("height=\"30\">") + c.heading + "</h3>")) << c.heading;
    EXPECT_TRUE(has(c.page, std::string("<form method=\"GET\" action=\"") + c.action + "\">")) << c.heading;
    EXPECT_TRUE(has(c.page, "<input type=\"text\" name=\"text\" size=\"80\">")) << c.heading;
    EXPECT_TRUE(has(c.page, "<input type=\"submit\" value=\"go\">")) << c.heading;
    EXPECT_TRUE(has(c.page, std::string("<p><em>") + c.hint + "</em></p>\n")) << c.heading;
  }

  const std::string& qa = questionanswering::demo_page();
  EXPECT_TRUE(has(qa, "Tavrin Question Answering</h3>"));
  EXPECT_TRUE(has(qa, "<form method=\"GET\" action=\"/question-answering\">"));
  // One pattern over all three inputs, because their order matters too: question, then context,
  // then the button, with a line break after each field. The \s* parts leave the indentation free.
  EXPECT_TRUE(
      std::regex_search(qa, std::regex(R"(name="question" placeholder="question" size="80">\s*<br>\s*)"
                                       R"(<input type="text" name="context" placeholder="context" size="80">\s*<br>\s*)"
                                       R"(<input type="submit" value="go">)")));
  EXPECT_TRUE(has(qa, "<em>Enter a question and the document context to get an answer.</em>"));

  const std::string& visual = visual::demo_page();
  EXPECT_TRUE(has(visual, "Tavrin Visual</h3>"));
  // This page only tells the reader how to POST an image, so a form here would be a mistake.
  EXPECT_FALSE(has(visual, "<form"));
  EXPECT_TRUE(
      has(visual, "<h3>POST an image in base64 to /visual as {\"base64\": \"data:image/png;base64,...\"} </h3>"));
}

// The result panel is one more row between the input area and the
// configuration block, filled by a script that calls the page's own routes and
// never hands answer text to the HTML parser.
TEST(DemoPages, ResultPanel) {
  struct Case {
    const std::string& page;
    const char* input;  // the input area, which stays first
    // Routes that the page's script must post to; two of the pages use two.
    std::vector<std::string> routes;
  };
  const Case cases[] = {
      {embeddings::demo_page(), "<form method=\"GET\" action=\"/\">", {"/embeddings"}},
      {sentencetransformers::demo_page(),
       "<form method=\"GET\" action=\"/sentence-transformers\">",
       {"/sentence-transformers"}},
      {sequenceclassification::demo_page(),
       "<form method=\"GET\" action=\"/text-classification\">",
       {"/text-classification", "/cross-encoding"}},
      {tokenclassification::demo_page(),
       "<form method=\"GET\" action=\"/token-classification\">",
       {"/token-classification"}},
      {questionanswering::demo_page(), "<form method=\"GET\" action=\"/question-answering\">", {"/question-answering"}},
      {visual::demo_page(), "<h3>POST an image in base64", {"/visual", "/text-visual"}},
  };
  const std::regex rows(R"(<div class="row">)");
  // Anchored on the end of the form: its column and row close, and the very next row has to hold
  // the result panel. Anything placed between them breaks the match.
  const std::regex panel_row(
      R"(</form>\s*</div>\s*</div>\s*<div class="row">\s*<div class="col-sm-12">\s*<div id="result")");
  // Ways for a script to turn a string into markup or code. None may appear anywhere on a page,
  // even unused.
  const std::regex markup_sink(R"(innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function)");
  for (const auto& c : cases) {
    const std::string& page = c.page;
    // Counts the matches by walking the iterator to its end. The total must be exactly four, so an
    // extra row fails as well as a missing one.
    EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), rows), std::sregex_iterator()), 4)
        << c.input;
    // Offsets in the page text stand for the order on the page. npos is the largest possible
    // offset, so a missing result panel cannot compare as less than meta and fails the check
    // below.
    const auto input = page.find(c.input), result = page.find("<div id=\"result\""),
               meta = page.find("<pre id=\"metadata\">");
    ASSERT_NE(input, std::string::npos) << c.input;
    EXPECT_LT(input, result) << c.input;
    EXPECT_LT(result, meta) << c.input;
    // The visual page has no form for the pattern to start from, so there only the order of
    // offsets is checked.
    if (page.find("<form") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(page, panel_row)) << c.input;
    }
    // The panel script runs after the configuration block's own script.
    EXPECT_LT(page.find("JSON.stringify(metadata.model_config, null, 2)"), page.find("var tavrin =")) << c.input;
    // The route has to be the literal first argument of the call, with both quotes, so /visual
    // does not match /visual/ or a longer path.
    for (const std::string& route : c.routes) EXPECT_TRUE(has(page, "tavrin.post(\"" + route + "\"")) << route;
    EXPECT_FALSE(std::regex_search(page, markup_sink)) << c.input;
  }
}

}  // namespace
}  // namespace tavrin
