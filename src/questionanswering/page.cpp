/*
 * Builds the HTML page served when a request carries no usable question or context. Form, panel
 * and script are constant strings that depend on each other's element names and are joined once,
 * on the first call. In the script, a callback posts both fields as JSON and returns a function
 * that draws the reply. That function folds context and answer alike and keeps, for each folded
 * character, the index it came from, so a match leads back to the original text: for "The U.S.
 * army" and "u . s ." the match starts at 3 in "theu.s.army" and marks characters 4 to 7.
 */
#include "src/questionanswering/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::questionanswering {

namespace {
// The script finds these inputs through form.elements.question and form.elements.context, so
// renaming a field here breaks the script. The same names are the query parameters of a plain GET
// submit.
constexpr const char* kForm = R"(                      <form method="GET" action="/question-answering">
                        <input type="text" name="question" placeholder="question" size="80">
                        <br>
                        <input type="text" name="context" placeholder="context" size="80">
                        <br>
                        <input type="submit" value="go">
                        <p><em>Enter a question and the document context to get an answer.</em></p>
                      </form>)";

// The id must stay "answer": the script looks the element up by it and draws the answer, the score
// and the marked context inside.
constexpr const char* kPanel = R"(                        <div id="answer" class="out" data-state="idle"></div>)";

// The answer comes back as decoded tokens (lower case for an uncased model,
// blanks around punctuation), not as character offsets, so it is found in
// the context by comparing case-, accent- and blank-folded text; the first
// match is marked.
constexpr const char* kScript = R"js(
                (function () {
                  var form = document.querySelector("form");
                  var question = form.elements.question, context = form.elements.context;
                  var out = document.getElementById("answer");
                  function fold(s) { return s.normalize("NFD").replace(/[\u0300-\u036f\s]/g, "").toLowerCase(); }
                  function escape(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"); }
                  // An unknown token ([UNK]) stands for whatever the context holds there.
                  function locate(chars, answer) {
                    var parts = answer.replace(/\[(CLS|SEP|PAD)\]|<\/?s>|<pad>/g, " ").split(/\[UNK\]|<unk>/).map(fold);
                    while (parts.length && !parts[0]) parts.shift();
                    while (parts.length && !parts[parts.length - 1]) parts.pop();
                    if (!parts.length) return null;
                    var flat = "", at = [];
                    chars.forEach(function (c, i) {
                      var f = fold(c);
                      for (var k = 0; k < f.length; k++) at.push(i);
                      flat += f;
                    });
                    var hit = new RegExp(parts.map(escape).join("[^]+?")).exec(flat);
                    return hit ? [at[hit.index], at[hit.index + hit[0].length - 1] + 1] : null;
                  }
                  tavrin.live(out, [question, context], async function () {
                    if (!question.value || !context.value) return null;
                    var answer = await tavrin.post("/question-answering", {question: question.value, context: context.value});
                    return function (out) {
                      var summary = out.appendChild(tavrin.el("p", "summary"));
                      summary.appendChild(tavrin.el("strong", "", "Answer: "));
                      summary.appendChild(tavrin.el("span", "answer-text", answer.answer));
                      summary.appendChild(tavrin.el("span", "", " \u00b7 score " + tavrin.num(answer.score)));
                      var chars = tavrin.chars(answer.context);
                      var span = locate(chars, answer.answer);
                      var text = out.appendChild(tavrin.el("p", "marked"));
                      if (!span) {
                        text.textContent = answer.context;
                        out.appendChild(tavrin.el("p", "note", "The answer does not appear as such in the context."));
                        return;
                      }
                      text.appendChild(document.createTextNode(chars.slice(0, span[0]).join("")));
                      var mark = text.appendChild(tavrin.el("mark", "answer-span", chars.slice(span[0], span[1]).join("")));
                      mark.tabIndex = 0;
                      mark.title = "score " + tavrin.num(answer.score);
                      text.appendChild(document.createTextNode(chars.slice(span[1]).join("")));
                    };
                  });
                })();)js";
}  // namespace

// Returns a reference to a string that lives until the program ends, so callers may keep it
// without copying.
const std::string& demo_page() {
  // A function-local static is initialized once even when several threads make the first call
  // together, and later calls return the same text. The four strings go in as title, form, panel
  // and script; they share one type, so the compiler would not notice a swapped pair.
  static const std::string page = pipelines::render_demo_page("Tavrin Question Answering", kForm, kPanel, kScript);
  return page;
}

}  // namespace tavrin::questionanswering
