#pragma once
// Reading request records from a JSON body. Every failure is one outcome
// (no value); the HTTP side answers it with 409 and an empty body.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/pipelines/error.h"
#include "src/pipelines/records.h"

namespace tavrin::pipelines {

inline constexpr std::size_t kMaxJsonBodyBytes = 1'000'000;

// True for "application/json" and any media type whose subtype is json or
// ends in "+json", with or without parameters.
bool is_json_content_type(std::string_view content_type);

// The body is an object whose known keys hold a string or null (other keys
// are ignored whatever they hold; a known key given twice fails), or an array
// of exactly one string-or-null per field, in field order.
bool read_json_fields(std::string_view body, std::span<const std::string_view> names,
                      std::span<std::optional<std::string>*> slots);

struct JsonBody {
  std::optional<std::string_view> content_type;  // absent: no Content-Type header
  std::string_view body;
  bool too_large = false;  // the HTTP layer refused to buffer it
};

template <class Q>
std::optional<Q> read_json(const JsonBody& input) {
  if (input.too_large || input.body.size() > kMaxJsonBodyBytes) return std::nullopt;
  if (!input.content_type || !is_json_content_type(*input.content_type)) return std::nullopt;
  Q record;
  auto bound = bind_fields(record);
  if (!read_json_fields(input.body, bound.names, bound.slots)) return std::nullopt;
  return record;
}

// The body of a route that answers in the OpenAI shape, as a JSON object, or
// that route's error: 413 past kMaxJsonBodyBytes (or refused by the HTTP layer),
// 400 for another media type, for a body that is not JSON (with the parser's
// reason when `explain`) and for JSON that is not an object.
std::variant<nlohmann::json, ApiError> read_json_object(std::optional<std::string_view> content_type,
                                                        std::string_view body, bool too_large, bool explain = true);

}  // namespace tavrin::pipelines
