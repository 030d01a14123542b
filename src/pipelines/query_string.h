#pragma once
// Reading request records from a URL query string (HTML form encoding).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/pipelines/records.h"

namespace tavrin::pipelines {

// Decodes one form-encoded component: '+' is a blank, "%XX" one byte, a '%'
// without two hex digits stays as it is; the bytes are read as UTF-8, with
// invalid sequences replaced by U+FFFD.
std::string form_decode(std::string_view component);

// Splits at '&' into decoded key/value pairs; empty parts are skipped and a
// part without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

struct QueryError {
  std::string message;  // e.g. "duplicate field `text`"
};

// Fills `slots` (one per name) from the query; unknown keys are ignored.
// Returns the error of a known key given twice.
std::optional<QueryError> read_query_fields(std::string_view query, std::span<const std::string_view> names,
                                            std::span<std::optional<std::string>*> slots);

template <class Q>
struct QueryResult {
  std::optional<Q> value;  // set on success
  QueryError error;        // meaningful when value is empty
};

template <class Q>
QueryResult<Q> read_query(std::string_view query) {
  Q record;
  auto bound = bind_fields(record);
  if (auto error = read_query_fields(query, bound.names, bound.slots)) return {std::nullopt, std::move(*error)};
  return {std::move(record), {}};
}

}  // namespace tavrin::pipelines
