/*
 * Builds the HTML of a demo page by joining fixed fragments with the caller's heading, input area,
 * panel and script. The fragments are not complete on their own: each one ends inside elements
 * that a later one closes, so the order of the appends in render_demo_page is part of the markup.
 * The arguments are pasted in unchanged and must already be valid HTML or JavaScript for their
 * place. In the browser, the script uses the shared helpers to post input to a route and draw the
 * answer into the panel.
 */
#include "src/pipelines/demo_page.h"

namespace tavrin::pipelines {

namespace {

// An inline logo: the page must not depend on an asset host.
constexpr std::string_view kLogo =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 30 30'%3E"
    "%3Crect width='30' height='30' rx='6' fill='%23334155'/%3E"
    "%3Ctext x='15' y='21.5' font-family='sans-serif' font-size='18' font-weight='700' "
    "fill='%23fff' text-anchor='middle'%3ET%3C/text%3E%3C/svg%3E";

// Ends in the middle of an image tag, right after the opening quote of src, with the h3, column,
// row, container and section still open. Several style rules depend on names set by the scripts:
// live() writes data-state, whose value "busy" dims .out, and bar() builds the .bar, .name,
// .track, .fill and .value elements. Renaming one side alone loses the styling without any error.
// The rule for pre:empty hides the metadata box until it has text.
constexpr std::string_view kHead = R"(
            <html>
            <head>
              <title>Tavrin Inference Server</title>
              <meta name="viewport" content="width=device-width">
              <link rel="icon" type="image/x-icon" href="data:,">
              <style>
                body { margin: 0; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1f2937; background: #f3f4f6; }
                .section { padding: 2rem 1rem; }
                .section-white { background: #fff; min-height: 100vh; box-sizing: border-box; }
                .container { max-width: 960px; margin: 0 auto; }
                .row { margin-bottom: 1.25rem; }
                .col-sm-12 { width: 100%; }
                h3 { display: flex; align-items: center; gap: .6rem; margin: 0; font-size: 1.5rem; font-weight: 600; overflow-wrap: anywhere; }
                input[type=text] { max-width: 100%; box-sizing: border-box; padding: .45rem .6rem; margin: .2rem 0; border: 1px solid #cbd5e1; border-radius: 4px; font: inherit; }
                input[type=submit] { padding: .45rem 1.2rem; margin: .2rem 0; border: 0; border-radius: 4px; background: #334155; color: #fff; font: inherit; cursor: pointer; }
                input[type=submit]:hover { background: #1e293b; }
                em { color: #64748b; }
                pre { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 4px; padding: 1rem; overflow-x: auto; font-size: .85rem; }
                pre:empty { display: none; }
                .result label { display: block; margin: .6rem 0 .1rem; color: #475569; }
                .result textarea { width: 100%; box-sizing: border-box; padding: .45rem .6rem; border: 1px solid #cbd5e1; border-radius: 4px; font: inherit; }
                .out { margin: .4rem 0; }
                .out[data-state=busy] { opacity: .55; }
                .error { color: #b91c1c; }
                .summary, .note { color: #475569; margin: .4rem 0; }
                .marked { line-height: 2.2; white-space: pre-wrap; overflow-wrap: anywhere; margin: .4rem 0; }
                mark { padding: .15rem .3rem; border-radius: 3px; background: #fde68a; color: inherit; -webkit-box-decoration-break: clone; box-decoration-break: clone; }
                mark:focus { outline: 2px solid #334155; }
                .tag, .score { font-size: .7em; font-weight: 700; margin-left: .35em; color: #334155; }
                .score { display: none; font-weight: 400; }
                mark:hover .score, mark:focus .score { display: inline; }
                .window { margin: .2rem 0 .6rem; }
                .bar { display: flex; align-items: center; gap: .5rem; margin: .2rem 0; }
                .bar .name { flex: 0 0 8rem; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
                .bar .track { flex: 1; min-width: 3rem; height: .9rem; background: #e2e8f0; border-radius: 3px; }
                .bar .fill { display: block; height: 100%; background: #94a3b8; border-radius: 3px; }
                .bar.win .name { font-weight: 700; }
                .bar.win .fill { background: #334155; }
                .bar .value { flex: 0 0 4.5rem; text-align: right; font-variant-numeric: tabular-nums; }
                .strip { display: flex; align-items: center; gap: .5rem; margin: 1px 0; }
                .strip span { flex: 0 0 3rem; font-size: .75rem; color: #64748b; text-align: right; }
                .strip canvas { flex: 1; min-width: 0; height: 12px; image-rendering: pixelated; }
                .grid { overflow-x: auto; }
                .grid table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
                .grid th, .grid td { padding: .25rem .45rem; border: 1px solid #e2e8f0; text-align: right; }
                .grid th.line { text-align: left; font-weight: 400; max-width: 14rem; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
                .pair { display: flex; flex-wrap: wrap; gap: 1rem; align-items: flex-start; }
                .pair img { width: 12rem; max-width: 100%; height: auto; border: 1px solid #e2e8f0; }
                .pair img:not([src]) { display: none; }
                .values { font-family: ui-monospace, monospace; font-size: .85rem; margin: 0; padding-left: 1.6rem; }
                .drop { display: block; border: 2px dashed #cbd5e1; border-radius: 6px; padding: 1rem; text-align: center; }
                .drop.over { border-color: #334155; background: #f1f5f9; }
                @media (max-width: 480px) { .bar .name { flex-basis: 5.5rem; } .grid th.line { max-width: 7rem; } .section { padding: 1rem .6rem; } }
              </style>
            </head>
            <body>
              <section class="section section-white">
                <div class="container">
                  <div class="row">
                    <div class="col-sm-12">
                      <h3><img src=")";

// Starts by closing the column and row around the result, then adds the metadata row and closes
// the container and section. Its first script writes model_config through textContent, so markup
// in the configuration shows as plain text. If that fetch fails, the box stays empty and therefore
// hidden. The last tag opens a second script element and leaves it open for the helpers and the
// page's own script; being separate, that element still runs if the first one throws.
constexpr std::string_view kMetadata = R"(
                    </div>
                  </div>
                  <div class="row">
                    <div class="col-sm-12">
                      <pre id="metadata"></pre>
                    </div>
                  </div>
                </div>
              </section>
              <script>
                fetch("/metadata")
                  .then(function (response) { return response.json(); })
                  .then(function (metadata) {
                    document.getElementById("metadata").textContent = JSON.stringify(metadata.model_config, null, 2);
                  });
              </script>
              <script>)";

// Helpers every panel script uses. Answers are drawn with textContent and DOM
// nodes only, so nothing a model or a request returns is ever parsed as HTML.
constexpr std::string_view kHelpers = R"js(
                var tavrin = (function () {
                  "use strict";
                  function el(tag, cls, text) {
                    var node = document.createElement(tag);
                    if (cls) node.className = cls;
                    if (text !== undefined) node.textContent = String(text);
                    return node;
                  }
                  function clear(node) {
                    while (node.firstChild) node.removeChild(node.firstChild);
                    return node;
                  }
                  function num(v, digits) {
                    return typeof v === "number" && isFinite(v) ? v.toFixed(digits === undefined ? 3 : digits) : String(v);
                  }
                  // Offsets in answers count code points; JavaScript strings count UTF-16 units.
                  function chars(text) { return Array.from(text); }
                  async function post(route, body) {
                    var res;
                    try {
                      res = await fetch(route, {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
                    } catch (err) {
                      throw new Error("The server could not be reached.");
                    }
                    var type = res.headers.get("content-type") || "";
                    if (type.indexOf("application/json") === 0) {
                      var value = await res.json();
                      if (res.ok) return value;
                      throw new Error(value && value.error ? value.error : "The server answered " + res.status + ".");
                    }
                    var text = (await res.text()).trim();
                    if (res.ok) throw new Error("The server answered a page instead of a result.");
                    if (res.status === 409) throw new Error("The server could not read the request (409).");
                    throw new Error(text && text.charAt(0) !== "<" ? text : "The server answered " + res.status + ".");
                  }
                  var config = null;
                  function modelConfig() {
                    if (!config) {
                      config = fetch("/metadata")
                        .then(function (res) { return res.json(); })
                        .then(function (m) { return m.model_config || {}; }, function () { return {}; });
                    }
                    return config;
                  }
                  // Recomputes `out` a moment after the last change of `inputs`. Only the
                  // newest request draws: a slow earlier answer never replaces a later one.
                  function live(out, inputs, compute) {
                    var timer = 0, seq = 0;
                    async function run() {
                      var mine = ++seq;
                      out.setAttribute("data-state", "busy");
                      try {
                        var draw = await compute();
                        if (mine !== seq) return;
                        clear(out);
                        if (draw) draw(out);
                        out.setAttribute("data-state", draw ? "done" : "idle");
                      } catch (err) {
                        if (mine !== seq) return;
                        clear(out).appendChild(el("p", "error", err && err.message ? err.message : String(err)));
                        out.setAttribute("data-state", "error");
                      }
                    }
                    inputs.forEach(function (input) {
                      input.addEventListener("input", function () {
                        clearTimeout(timer);
                        timer = setTimeout(run, 300);
                      });
                    });
                    // Also after a reload or Back, when the browser has put earlier input back.
                    window.addEventListener("pageshow", function () {
                      if (inputs.some(function (input) { return input.value; })) run();
                    });
                    return run;
                  }
                  function bar(label, value, fraction, win) {
                    var row = el("div", win ? "bar win" : "bar");
                    row.setAttribute("data-label", label);
                    row.appendChild(el("span", "name", label)).title = label;
                    var fill = row.appendChild(el("span", "track")).appendChild(el("span", "fill"));
                    fill.style.width = (isFinite(fraction) ? Math.max(0, Math.min(1, fraction)) * 100 : 0) + "%";
                    row.appendChild(el("span", "value", num(value)));
                    return row;
                  }
                  function dot(a, b) {
                    var s = 0;
                    for (var i = 0; i < a.length; i++) s += a[i] * b[i];
                    return s;
                  }
                  function norm(a) { return Math.sqrt(dot(a, a)); }
                  function cosine(a, b) { return a.length === b.length ? dot(a, b) / (norm(a) * norm(b)) : NaN; }
                  return {el: el, clear: clear, num: num, chars: chars, post: post, modelConfig: modelConfig,
                          live: live, bar: bar, norm: norm, cosine: cosine};
                })();)js";

// Closes the script element that kMetadata opened. The page script must therefore be bare
// JavaScript without script tags of its own, and a literal closing script tag inside one of its
// strings would end the element early.
constexpr std::string_view kEnd = R"(
              </script>
            </body>
            </html>
        )";

}  // namespace

// Appends everything into one string in document order. The views are only read during the call,
// and the returned page owns its text, so the arguments may go away afterwards.
std::string render_demo_page(std::string_view heading, std::string_view input_area, std::string_view panel,
                             std::string_view script) {
  std::string page(kHead);
  // Lands inside the double-quoted src attribute left open by kHead. The data URI uses single
  // quotes for that reason, and writes # as %23 because a bare # would start a URL fragment.
  page += kLogo;
  page += "\" alt=\"Logo\" height=\"30\">";
  page += heading;
  // Closes the heading's column and row only; the container and section stay open for the rows
  // that follow.
  page += "</h3>\n                    </div>\n                  </div>\n";
  page += "                  <div class=\"row\">\n                    <div class=\"col-sm-12\">\n";
  page += input_area;
  page += "\n                    </div>\n                  </div>\n";
  page += "                  <div class=\"row\">\n                    <div class=\"col-sm-12\">\n";
  // The polite live region lets screen readers announce new results without interrupting. The
  // result class also turns on the label and textarea styles meant for panels.
  page += "                      <div id=\"result\" class=\"result\" aria-live=\"polite\">\n";
  // The panel comes before the script in the document, so the script can look up its elements as
  // soon as it runs, without waiting for a load event.
  page += panel;
  // Closes the result block alone, since kMetadata begins with the closing tags of its column and
  // row.
  page += "\n                      </div>";
  page += kMetadata;
  // Must come before the page script, which uses the tavrin object defined here. post() returns a
  // value only for a successful JSON answer. A successful answer of another type is an error too,
  // as a route can send a demo page instead of a result. chars() lets code point offsets index
  // text: "a😀b" has length 4 in JavaScript but gives 3 elements. bar() clamps its fraction, so 1.4
  // draws a full bar and NaN an empty one, while cosine() gives NaN for vectors of different
  // lengths.
  page += kHelpers;
  // Scripts mostly build on live(). Its compute callback returns a function that draws into the
  // cleared output, or a falsy value to leave it empty and idle; a thrown error is shown as text.
  // Input events restart a 300 ms timer, so keys at 0, 100 and 200 ms cause one run at 500 ms. If
  // run 1 finishes after run 2 has started, its number 1 no longer matches seq, which is 2, and
  // its result is dropped.
  page += script;
  page += kEnd;
  return page;
}

// Builds a plain GET form, so it works without JavaScript: entering "a b" requests the action with
// ?text=a+b. Both arguments go in unescaped, action inside a double-quoted attribute and hint as
// HTML within a paragraph.
std::string text_form(std::string_view action, std::string_view hint) {
  std::string form = "                      <form method=\"GET\" action=\"";
  form += action;
  form += "\">\n";
  form += "                        <input type=\"text\" name=\"text\" size=\"80\">\n";
  // The button has no name, so it adds nothing to the query string.
  form += "                        <input type=\"submit\" value=\"go\">\n";
  form += "                        <p><em>";
  form += hint;
  form += "</em></p>\n";
  // No newline at the end, because render_demo_page adds one after the input area.
  form += "                      </form>";
  return form;
}

}  // namespace tavrin::pipelines
