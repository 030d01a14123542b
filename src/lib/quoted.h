#pragma once
// Texts shown to the operator in double quotes with backslash escapes, so that
// paths and values with odd characters stay readable and unambiguous.

#include <string>
#include <string_view>

namespace tavrin {

// `text` in double quotes; quote, backslash and control characters escaped,
// bytes that are not valid UTF-8 written as \x{..}.
std::string quote_text(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace tavrin
