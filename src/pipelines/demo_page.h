#pragma once
// The shared layout of the demo pages a browser gets from a pipeline route
// called without input.

#include <string>
#include <string_view>

namespace tavrin::pipelines {

// The whole page: head with an inline style (no external assets, so the page
// works offline), the logo and `heading`, `input_area`, a result row holding
// `panel`, and the block the script fills with the loaded model's
// configuration from "/metadata". `script` runs after the shared helpers
// (`tavrin.live`, `tavrin.post`, `tavrin.el`, ...) and fills the panel as the
// person types; everything it shows goes in through textContent.
std::string render_demo_page(std::string_view heading, std::string_view input_area, std::string_view panel,
                             std::string_view script);

// The single-text form used by most pages.
std::string text_form(std::string_view action, std::string_view hint);

}  // namespace tavrin::pipelines
