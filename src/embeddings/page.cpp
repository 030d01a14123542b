/*
 * Builds the embeddings demo page from a text form, an output panel and a script that posts the
 * text and draws the returned vectors as coloured strips. The script finds the form field by the
 * name "text" and the panel by its id, so markup and script must change together. The page is
 * rendered once and then shared by all callers.
 */
#include "src/embeddings/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::embeddings {

namespace {

constexpr const char* kPanel = R"(                        <div id="heat" class="out" data-state="idle"></div>)";

// "/" answers GET only, so the panel posts to its twin "/embeddings". One heat
// strip per token row: red above zero, blue below, scaled by the largest
// magnitude in the answer.
constexpr const char* kScript = R"js(
                (function () {
                  var field = document.querySelector("form input[name=text]");
                  var out = document.getElementById("heat");
                  var limit = 512;
                  tavrin.live(out, [field], async function () {
                    if (!field.value) return null;
                    var answer = await tavrin.post("/embeddings", {text: field.value});
                    return function (out) {
                      var rows = answer.outputs, scale = 0;
                      rows.forEach(function (row) { row.forEach(function (v) { if (Math.abs(v) > scale) scale = Math.abs(v); }); });
                      out.appendChild(tavrin.el("p", "summary", "shape [" + answer.shape.join(", ") + "] \u00b7 " + rows.length +
                        (rows.length === 1 ? " token row" : " token rows") + " \u00b7 largest magnitude " + tavrin.num(scale)));
                      rows.slice(0, limit).forEach(function (row, t) {
                        var strip = out.appendChild(tavrin.el("div", "strip"));
                        strip.appendChild(tavrin.el("span", "", "#" + t));
                        var canvas = strip.appendChild(tavrin.el("canvas"));
                        canvas.width = Math.max(1, row.length);
                        canvas.height = 1;
                        canvas.setAttribute("role", "img");
                        canvas.setAttribute("aria-label", "token " + t + ", " + row.length + " values");
                        var image = canvas.getContext("2d").createImageData(canvas.width, 1);
                        row.forEach(function (v, i) {
                          var x = scale > 0 && isFinite(v) ? v / scale : 0, fade = Math.round(255 * (1 - Math.abs(x)));
                          image.data.set(x >= 0 ? [255, fade, fade, 255] : [fade, fade, 255, 255], i * 4);
                        });
                        canvas.getContext("2d").putImageData(image, 0, 0);
                      });
                      if (rows.length > limit) out.appendChild(tavrin.el("p", "note", "The first " + limit + " rows are shown."));
                    };
                  });
                })();)js";

}  // namespace

// The reference stays valid until the program ends, so a caller may keep it without copying.
const std::string& demo_page() {
  // A function-local static is built on the first call, and the language makes that happen once
  // even when several threads arrive together.
  static const std::string page = pipelines::render_demo_page(
      "Tavrin Embeddings", pipelines::text_form("/", "Enter some text to convert to embeddings."), kPanel, kScript);
  return page;
}

}  // namespace tavrin::embeddings
