#include "src/pipelines/demo_page.h"

namespace tavrin::pipelines {

namespace {

// An inline logo: the page must not depend on an asset host.
constexpr std::string_view kLogo =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 30 30'%3E"
    "%3Crect width='30' height='30' rx='6' fill='%23334155'/%3E"
    "%3Ctext x='15' y='21.5' font-family='sans-serif' font-size='18' font-weight='700' "
    "fill='%23fff' text-anchor='middle'%3ET%3C/text%3E%3C/svg%3E";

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
                h3 { display: flex; align-items: center; gap: .6rem; margin: 0; font-size: 1.5rem; font-weight: 600; }
                input[type=text] { max-width: 100%; box-sizing: border-box; padding: .45rem .6rem; margin: .2rem 0; border: 1px solid #cbd5e1; border-radius: 4px; font: inherit; }
                input[type=submit] { padding: .45rem 1.2rem; margin: .2rem 0; border: 0; border-radius: 4px; background: #334155; color: #fff; font: inherit; cursor: pointer; }
                input[type=submit]:hover { background: #1e293b; }
                em { color: #64748b; }
                pre { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 4px; padding: 1rem; overflow-x: auto; font-size: .85rem; }
                pre:empty { display: none; }
              </style>
            </head>
            <body>
              <section class="section section-white">
                <div class="container">
                  <div class="row">
                    <div class="col-sm-12">
                      <h3><img src=")";

constexpr std::string_view kTail = R"(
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
            </body>
            </html>
        )";

}  // namespace

std::string render_demo_page(std::string_view heading, std::string_view input_area) {
  std::string page(kHead);
  page += kLogo;
  page += "\" alt=\"Logo\" height=\"30\">";
  page += heading;
  page += "</h3>\n                    </div>\n                  </div>\n";
  page += "                  <div class=\"row\">\n                    <div class=\"col-sm-12\">\n";
  page += input_area;
  page += kTail;
  return page;
}

std::string text_form(std::string_view action, std::string_view hint) {
  std::string form = "                      <form method=\"GET\" action=\"";
  form += action;
  form += "\">\n";
  form += "                        <input type=\"text\" name=\"text\" size=\"80\">\n";
  form += "                        <input type=\"submit\" value=\"go\">\n";
  form += "                        <p><em>";
  form += hint;
  form += "</em></p>\n";
  form += "                      </form>";
  return form;
}

}  // namespace tavrin::pipelines
