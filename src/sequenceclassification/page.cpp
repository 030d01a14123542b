/*
 * Builds the HTML page for trying the classifier by hand: a form, an extra panel and a script that
 * fills it. The script watches two groups of fields. Text and document feed `classes`, through
 * /cross-encoding when a document is given and /text-classification otherwise; text and passages
 * feed `ranking` through /rerank. A callback returns null while its input is incomplete, and
 * otherwise a function that draws the answer. Script and markup are tied together by element ids
 * and by the form's `text` input, so a rename has to be made on both sides.
 */
#include "src/sequenceclassification/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::sequenceclassification {

namespace {

// The document field lives in the panel only: the form itself always
// classifies a single text.
constexpr const char* kPanel =
    R"(                        <label for="document">Document (optional): score the text against it with /cross-encoding</label>
                        <input type="text" id="document" size="80">
                        <div id="classes" class="out" data-state="idle"></div>
                        <label for="passages">Rerank a list: one passage per line, each scored against the text with /rerank</label>
                        <textarea id="passages" rows="6"></textarea>
                        <div id="ranking" class="out" data-state="idle"></div>)";

// One labelled bar per class and window; labels from the model configuration,
// the class index when it has none.
constexpr const char* kScript = R"js(
                (function () {
                  var field = document.querySelector("form input[name=text]");
                  var doc = document.getElementById("document");
                  var out = document.getElementById("classes");
                  tavrin.live(out, [field, doc], async function () {
                    if (!field.value) return null;
                    if (doc.value) {
                      var pair = await tavrin.post("/cross-encoding", {text: field.value, document: doc.value});
                      return function (out) {
                        out.appendChild(tavrin.el("p", "summary", "Match of text and document (0 to 1)"));
                        pair.logits.forEach(function (row, w) {
                          var label = pair.logits.length > 1 ? "window " + (w + 1) : "score";
                          row.forEach(function (v, i) { out.appendChild(tavrin.bar(row.length > 1 ? label + " " + i : label, v, v, true)); });
                        });
                      };
                    }
                    var answer = await tavrin.post("/text-classification", {text: field.value});
                    var labels = (await tavrin.modelConfig()).labels || [];
                    return function (out) {
                      answer.logits.forEach(function (row, w) {
                        var box = out.appendChild(tavrin.el("div", "window"));
                        if (answer.logits.length > 1) box.appendChild(tavrin.el("p", "summary", "Window " + (w + 1)));
                        var best = 0, scale = 1;
                        row.forEach(function (v, i) {
                          if (v > row[best]) best = i;
                          if (Math.abs(v) > scale) scale = Math.abs(v);
                        });
                        row.forEach(function (v, i) {
                          var label = typeof labels[i] === "string" ? labels[i] : String(i);
                          box.appendChild(tavrin.bar(label, v, v / scale, i === best));
                        });
                      });
                    };
                  });
                  // The passages sorted by their score against the text, best first.
                  var passages = document.getElementById("passages");
                  var ranking = document.getElementById("ranking");
                  tavrin.live(ranking, [field, passages], async function () {
                    var texts = passages.value.split("\n").map(function (t) { return t.trim(); })
                      .filter(function (t) { return t; });
                    if (!field.value || !texts.length) return null;
                    var res = await fetch("/rerank", {method: "POST", headers: {"Content-Type": "application/json"},
                                                      body: JSON.stringify({query: field.value, texts: texts, return_text: true})});
                    var answer = await res.json();
                    if (!res.ok) throw new Error(answer && answer.error ? answer.error.message : "The server answered " + res.status + ".");
                    return function (out) {
                      out.appendChild(tavrin.el("p", "summary", "Passages by match with the text (0 to 1)"));
                      answer.forEach(function (item, k) {
                        out.appendChild(tavrin.bar((item.index + 1) + ". " + item.text, item.score, item.score, k === 0));
                      });
                    };
                  });
                })();)js";

}  // namespace

// The page is rendered on the first call and kept for the life of the program, so callers may hold
// the reference. Initialization of a local static is thread-safe, so simultaneous first requests
// render it once.
const std::string& demo_page() {
  // Class bars are scaled by the largest absolute value in their window, with 1 as the minimum: a
  // row of (-2, 0.5, 4) gives fractions -0.5, 0.125 and 1 with the last marked best, while (0.2,
  // 0.8) is drawn as it is. On equal values the first class stays best. Ranking bars are numbered
  // by `index` + 1 among the passages sent; blank lines are dropped first, so for "a", an empty
  // line and "b", passage "b" is number 2. The script keeps the order of the answer and marks its
  // first item.
  static const std::string page = pipelines::render_demo_page(
      "Tavrin Classification", pipelines::text_form("/text-classification", "Enter some text to classify."), kPanel,
      kScript);
  return page;
}

}  // namespace tavrin::sequenceclassification
