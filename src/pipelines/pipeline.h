#pragma once
// A pipeline as one thing: its command-line flag, the check its model must
// pass, and its routes, each reading its request record and preparing the
// request's job. The server's table lists one descriptor per pipeline folder;
// the command line, help, routes, metadata and tests all read that table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/config.h"
#include "src/pipelines/app_state.h"
#include "src/pipelines/job.h"
#include "src/pipelines/json_body.h"
#include "src/pipelines/query_string.h"

namespace tavrin::pipelines {

// The parts of an HTTP request a route reads.
struct RouteRequest {
  std::string_view query;  // after '?'
  std::optional<std::string_view> content_type;
  std::string_view body;
  bool body_too_large = false;
};

using Prepare = std::function<Prepared(const RouteRequest&, const AppState&)>;

// One route: its path, and for each method the reader that turns a request
// into prepared work (a job) or a reply. Pipelines, the other request shapes
// over the same jobs (/v1/embeddings, /rerank, /tokenize) and the server's own
// routes are all rows of this kind.
struct PipelineRoute {
  std::string_view path;      // "/embeddings"; the same path with a trailing "/" is served too
  std::string_view get_name;  // the handlers' names, as the route table lists them
  std::string_view post_name;
  Prepare get;   // reads the query string; empty: no GET
  Prepare post;  // reads the JSON body; empty: no POST
  // Waiting requests of this route may share padded runs (batching on).
  bool batchable = false;
  // The shape of the route's errors, for the ones decided after its reader
  // (an answer over --max-answer-bytes).
  ApiError::Body errors = ApiError::Body::Json;
};

// A POST row that reads its body itself and answers in the OpenAI shape.
inline PipelineRoute client_route(std::string_view path, std::string_view post_name, Prepare post) {
  return PipelineRoute{path, {}, post_name, nullptr, std::move(post), false, ApiError::Body::OpenAI};
}

struct Pipeline {
  PipelineFlag flag;
  // Why the model cannot serve as this pipeline (printed at start-up, which
  // then ends), or nothing.
  std::function<std::optional<std::string>(const std::string& model_name, const std::vector<std::string>& output_names)>
      check_model;
  std::vector<PipelineRoute> routes;
};

template <class Q>
using PrepareRecord = Prepared (*)(const Q&, const AppState&);

// Prepares a record read from the request; the job keeps the record, since
// its texts point into it.
template <class Q>
Prepared prepare_record(Q read, PrepareRecord<Q> prepare, const AppState& state) {
  auto record = std::make_shared<const Q>(std::move(read));
  Prepared prepared = prepare_guarded([&] { return prepare(*record, state); });
  if (prepared.job) prepared.job->record = std::move(record);
  return prepared;
}

// Reads record Q from the query string, then prepares it; 400 "Query
// deserialize error: ..." when the query cannot be read.
template <class Q>
Prepare from_query(PrepareRecord<Q> prepare) {
  return [prepare](const RouteRequest& request, const AppState& state) {
    auto query = read_query<Q>(request.query);
    if (!query.value) {
      return Prepared{ApiError("Query deserialize error: " + query.error.message, 400, ApiError::Body::Text).reply(),
                      nullptr};
    }
    return prepare_record(std::move(*query.value), prepare, state);
  };
}

// Reads record Q from the JSON body, then prepares it; 409 with an empty body
// when the body cannot be read.
template <class Q>
Prepare from_json(PrepareRecord<Q> prepare) {
  return [prepare](const RouteRequest& request, const AppState& state) {
    auto record = read_json<Q>(JsonBody{request.content_type, request.body, request.body_too_large});
    if (!record) return Prepared{ApiError("the JSON body cannot be read", 409, ApiError::Body::Empty).reply(), nullptr};
    return prepare_record(std::move(*record), prepare, state);
  };
}

// Both readers for a path served by GET and POST alike.
template <class Q>
PipelineRoute both(std::string_view path, std::string_view get_name, std::string_view post_name,
                   PrepareRecord<Q> prepare, bool batchable) {
  return PipelineRoute{path, get_name, post_name, from_query<Q>(prepare), from_json<Q>(prepare), batchable};
}

}  // namespace tavrin::pipelines
