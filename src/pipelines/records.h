#pragma once
// Request records the routes read, and the response record two pipelines share
// (EncodeResponse: /embeddings and the visual text tower). Every other
// pipeline owns its response record and its JSON form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::pipelines {

// A request field: its wire name and where it lives in the record.
template <class Q>
struct QueryField {
  std::string_view name;
  std::optional<std::string> Q::*member;
};

// A record's field names and pointers to its fields, in `fields()` order, for
// the readers that fill a record by name.
template <class Q>
struct BoundFields {
  static constexpr std::size_t size = Q::fields().size();
  std::array<std::string_view, size> names;
  std::array<std::optional<std::string>*, size> slots;
};

template <class Q>
BoundFields<Q> bind_fields(Q& record) {
  BoundFields<Q> bound;
  constexpr auto fields = Q::fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bound.names[i] = fields[i].name;
    bound.slots[i] = &(record.*(fields[i].member));
  }
  return bound;
}

// Request records: every field is an optional text. `fields()` lists them in
// declaration order, which is also the order of the JSON array form.
struct EncodeQuery {
  std::optional<std::string> text;
  static constexpr auto fields() { return std::array{QueryField<EncodeQuery>{"text", &EncodeQuery::text}}; }
};

struct CrossEncodeQuery {
  std::optional<std::string> text;
  std::optional<std::string> document;
  static constexpr auto fields() {
    return std::array{QueryField<CrossEncodeQuery>{"text", &CrossEncodeQuery::text},
                      QueryField<CrossEncodeQuery>{"document", &CrossEncodeQuery::document}};
  }
};

struct QuestionAnsweringQuery {
  std::optional<std::string> question;
  std::optional<std::string> context;
  static constexpr auto fields() {
    return std::array{QueryField<QuestionAnsweringQuery>{"question", &QuestionAnsweringQuery::question},
                      QueryField<QuestionAnsweringQuery>{"context", &QuestionAnsweringQuery::context}};
  }
};

struct VisualQuery {
  std::optional<std::string> base64;
  static constexpr auto fields() { return std::array{QueryField<VisualQuery>{"base64", &VisualQuery::base64}}; }
};

using Rows = std::vector<std::vector<float>>;
using Shape = std::array<std::uint64_t, 2>;

struct EncodeResponse {
  std::string text;
  Rows outputs;
  Shape shape{};
  std::uint64_t took = 0;
};

}  // namespace tavrin::pipelines
