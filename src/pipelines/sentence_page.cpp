/*
 * Assembles the demo page on which a visitor turns text into vectors and compares sentences. The
 * markup and the script below are handed to render_demo_page together with a form that posts to
 * /sentence-transformers. The script fills two regions: one shows the shape, the norm and the
 * first four values of each window's vector, the other a cosine grid over the lines of the text
 * area. Both get their vectors from the same route through the script's encode function, and the
 * grid requests its lines one after another.
 */
#include "src/pipelines/sentence_page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::pipelines {

namespace {

// The script finds these elements by the ids vector, lines and similarity, so an id must change in
// both places. The grid needs at least two non-blank lines and takes the first 12. A cell's
// lightness is 97 - 55 * cosine, with negative or non-finite cosines counted as 0: cosine 1 gives
// 42% and white text, cosine 0 gives 97% and dark text, and the switch comes near 0.67.
constexpr const char* kPanel = R"(                        <div id="vector" class="out" data-state="idle"></div>
                        <label for="lines">Compare sentences, one per line</label>
                        <textarea id="lines" rows="4"></textarea>
                        <div id="similarity" class="out" data-state="idle"></div>)";

// A text longer than one window gets one vector per window; for the grid a
// line stands for the sum of its window vectors (cosine ignores the length).
constexpr const char* kScript = R"js(
                (function () {
                  var field = document.querySelector("form input[name=text]");
                  var lines = document.getElementById("lines");
                  var most = 12;
                  function encode(text) { return tavrin.post("/sentence-transformers", {text: text}); }
                  tavrin.live(document.getElementById("vector"), [field], async function () {
                    if (!field.value) return null;
                    var answer = await encode(field.value);
                    return function (out) {
                      out.appendChild(tavrin.el("p", "summary", answer.shape[0] + (answer.shape[0] === 1 ? " window" : " windows") +
                        " \u00d7 " + answer.shape[1] + " values"));
                      answer.outputs.forEach(function (row, w) {
                        var line = out.appendChild(tavrin.el("p", "window"));
                        line.appendChild(tavrin.el("strong", "norm", "norm " + tavrin.num(tavrin.norm(row), 4)));
                        line.appendChild(tavrin.el("span", "", " \u00b7 first values " + row.slice(0, 4).map(function (v) { return tavrin.num(v, 4); }).join(", ")));
                        if (answer.outputs.length > 1) line.appendChild(tavrin.el("span", "note", " \u00b7 \u201c" + answer.texts[w] + "\u201d"));
                      });
                    };
                  });
                  tavrin.live(document.getElementById("similarity"), [lines], async function () {
                    var texts = lines.value.split("\n").map(function (s) { return s.trim(); }).filter(Boolean).slice(0, most);
                    if (texts.length < 2) return null;
                    var vectors = [];
                    for (var k = 0; k < texts.length; k++) {
                      var rows = (await encode(texts[k])).outputs;
                      vectors.push(rows[0].map(function (_, i) { return rows.reduce(function (s, row) { return s + row[i]; }, 0); }));
                    }
                    return function (out) {
                      var table = out.appendChild(tavrin.el("div", "grid")).appendChild(tavrin.el("table"));
                      table.appendChild(tavrin.el("caption", "summary", "Cosine similarity"));
                      var head = table.appendChild(tavrin.el("tr"));
                      head.appendChild(tavrin.el("th"));
                      texts.forEach(function (_, j) { head.appendChild(tavrin.el("th", "", j + 1)); });
                      texts.forEach(function (text, i) {
                        var tr = table.appendChild(tavrin.el("tr"));
                        var th = tr.appendChild(tavrin.el("th", "line", (i + 1) + ". " + text));
                        th.title = text;
                        vectors.forEach(function (v, j) {
                          var c = tavrin.cosine(vectors[i], v), td = tr.appendChild(tavrin.el("td", "cell", tavrin.num(c)));
                          var light = 97 - 55 * Math.max(0, isFinite(c) ? c : 0);
                          td.style.background = "hsl(215, 60%, " + light + "%)";
                          td.style.color = light < 60 ? "#fff" : "#1f2937";
                        });
                      });
                      if (lines.value.split("\n").filter(function (s) { return s.trim(); }).length > most)
                        out.appendChild(tavrin.el("p", "note", "The first " + most + " lines are compared."));
                    };
                  });
                })();)js";

}  // namespace

// The returned reference stays valid until the program's static objects are destroyed, so callers
// can keep it or view into it without copying the page.
const std::string& sentence_page() {
  // Rendered on the first call and reused afterwards; C++ makes this initialization happen once
  // even when several threads arrive together.
  static const std::string page = pipelines::render_demo_page(
      "Tavrin Sentence-Transformers",
      pipelines::text_form("/sentence-transformers", "Enter some text to convert to sentence embeddings."), kPanel,
      kScript);
  return page;
}

}  // namespace tavrin::pipelines
