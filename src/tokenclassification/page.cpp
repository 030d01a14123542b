/*
 * Builds the demo page for token classification and hands out one shared string. The page's script
 * posts the field's text to "/token-classification", sorts the returned entities by start and
 * rebuilds the text from plain runs and marked spans. It passes over an entity that is empty,
 * overlaps the last one drawn or ends beyond the text, and the count shows only those drawn. A
 * label's colour depends on its characters alone: "A" gives (7 * 31 + 65) % 360 = 282, so it has
 * the same hue in every answer.
 */
#include "src/tokenclassification/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::tokenclassification {

namespace {

// The script finds this element by its id and draws the result into it, so the id must stay the
// same in both.
constexpr const char* kPanel = R"(                        <div id="entities" class="out" data-state="idle"></div>)";

// The text with every entity marked; the label stays visible, the score shows
// on hover or keyboard focus.
constexpr const char* kScript = R"js(
                (function () {
                  var field = document.querySelector("form input[name=text]");
                  var out = document.getElementById("entities");
                  function hue(label) {
                    var h = 7;
                    for (var i = 0; i < label.length; i++) h = (h * 31 + label.charCodeAt(i)) % 360;
                    return h;
                  }
                  tavrin.live(out, [field], async function () {
                    if (!field.value) return null;
                    var answer = await tavrin.post("/token-classification", {text: field.value});
                    return function (out) {
                      var chars = tavrin.chars(answer.text), at = 0, shown = 0;
                      var summary = out.appendChild(tavrin.el("p", "summary"));
                      var text = out.appendChild(tavrin.el("p", "marked"));
                      answer.entities.slice().sort(function (a, b) { return a.offset[0] - b.offset[0]; }).forEach(function (e) {
                        var start = e.offset[0], end = e.offset[1];
                        if (start < at || end > chars.length || end <= start) return;
                        text.appendChild(document.createTextNode(chars.slice(at, start).join("")));
                        var mark = text.appendChild(tavrin.el("mark", "entity"));
                        mark.style.background = "hsl(" + hue(e.label) + ", 80%, 84%)";
                        mark.setAttribute("data-label", e.label);
                        mark.tabIndex = 0;
                        mark.title = e.label + " " + tavrin.num(e.score);
                        mark.appendChild(tavrin.el("span", "words", chars.slice(start, end).join("")));
                        mark.appendChild(tavrin.el("span", "tag", e.label));
                        mark.appendChild(tavrin.el("span", "score", tavrin.num(e.score)));
                        at = end;
                        shown++;
                      });
                      text.appendChild(document.createTextNode(chars.slice(at).join("")));
                      summary.textContent = shown === 1 ? "1 entity" : shown + " entities";
                    };
                  });
                })();)js";

}  // namespace

const std::string& demo_page() {
  // Rendered on the first call; a function-local static is initialized once even when threads race
  // for it, and the returned reference stays good until the program exits. The script looks for an
  // input named "text" inside a form, so the form's markup must provide one.
  static const std::string page = pipelines::render_demo_page(
      "Tavrin Token Classification", pipelines::text_form("/token-classification", "Enter some text to classify."),
      kPanel, kScript);
  return page;
}

}  // namespace tavrin::tokenclassification
