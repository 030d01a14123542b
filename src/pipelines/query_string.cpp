/*
 * A query string is cut into pairs, each half is decoded, and the values are moved into the
 * caller's slots by field name. Cutting happens before decoding, so an escaped "%26" or "%3D" ends
 * up inside a value instead of acting as a separator.
 */
#include "src/pipelines/query_string.h"

#include "src/pipelines/utf8.h"

namespace tavrin::pipelines {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string form_decode(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      // Handled on the raw input, so an escaped "%2B" still decodes to a real plus sign.
      bytes += ' ';
    } else if (c == '%' && i + 2 < component.size() && hex_value(component[i + 1]) >= 0 &&
               hex_value(component[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is checked only after all escapes are resolved, because one character may span several
  // of them: "%C3%A9" is a single é.
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // The last part needs its own case: npos + 1 wraps to 0, which would restore the whole query
    // and loop forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(part), std::string{});
    } else {
      pairs.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return pairs;
}

// `names` and `slots` run in parallel, and the slots must be empty on entry, since a filled slot
// is what marks a repeated field. An empty value fills it too, so "text=&text=b" is an error.
std::optional<QueryError> read_query_fields(std::string_view query, std::span<const std::string_view> names,
                                            std::span<std::optional<std::string>*> slots) {
  for (auto& [key, value] : parse_form(query)) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (key != names[i]) continue;
      if (slots[i]->has_value()) {
        return QueryError{"duplicate field `" + std::string(names[i]) + "`"};
      }
      *slots[i] = std::move(value);
      break;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::pipelines
