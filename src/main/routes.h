#pragma once
// The route table: exact paths by method, each reading its request record
// from the query string or the JSON body before the handler runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/engine/engine.h"
#include "src/main/http.h"
#include "src/main/pipeline_table.h"
#include "src/pipelines/app_state.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/reply.h"

namespace tavrin {

class Router {
 public:
  using Handler = std::function<http::Response(const http::Request&)>;

  // Several waiting requests of one route: one answer per request, none for
  // those it leaves waiting; the first is always answered.
  using BatchHandler =
      std::function<std::vector<std::optional<http::Response>>(const std::vector<const http::Request*>&)>;

  void add(std::string_view method, std::string_view path, Handler handler, BatchHandler batch = nullptr);
  // The handler registered for exactly this method and path (HEAD: GET's,
  // whose body the HTTP layer leaves out), else 404 with an empty body. Never
  // throws: a failing handler is answered with a 500.
  http::Response dispatch(const http::Request& request) const;
  // Requests of one method and path, oldest first. Routes without a batch
  // handler answer the first alone.
  std::vector<std::optional<http::Response>> dispatch_batch(const std::vector<const http::Request*>& requests) const;
  // Whether the request's route answers waiting requests together.
  bool shares(const http::Request& request) const;
  std::size_t size() const { return routes_.size(); }

 private:
  struct Entry {
    Handler handler;
    BatchHandler batch;
  };
  std::unordered_map<std::string, Entry> routes_;  // "METHOD path"
};

http::Response to_response(pipelines::Reply reply);

struct Route {
  std::string method;
  std::string path;
  std::string handler;  // the handler's name
  std::function<Router::Handler(std::shared_ptr<const AppState> state)> bind;
  // The row it serves (a pipeline's, a request shape's or the server's own);
  // null only for rows built by hand.
  const pipelines::PipelineRoute* pipeline = nullptr;
  // The shape of its errors decided after the handler (an answer over --max-answer-bytes).
  pipelines::ApiError::Body errors = pipelines::ApiError::Body::Json;
};

// A successful answer larger than `limit` (--max-answer-bytes) becomes a 413
// naming the limit, in the route's error shape. The routes whose answers grow
// with their input refuse before building them; this holds for every route.
http::Response within_answer_limit(http::Response answer, pipelines::ApiError::Body errors, std::size_t limit);

// All registrations, in registration order: every pipeline's routes in table
// order, then /metadata, the request shapes (route_shapes()) and /healthcheck,
// each with its trailing-slash twin. The descriptors must outlive the rows.
std::vector<Route> routes_of(const std::vector<pipelines::Pipeline>& table,
                             const std::vector<pipelines::PipelineRoute>& shapes = route_shapes());
// The rows of the pipeline table.
const std::vector<Route>& route_table();

// `batching` is off (max_tokens 0) unless the command line turned it on.
Router make_router(const std::shared_ptr<const AppState>& state, const engine::BatchPolicy& batching = {},
                   const std::vector<Route>& routes = route_table());

// The worker's application: access key, metrics and request log around the router.
http::Service make_application(const std::shared_ptr<const AppState>& state);

}  // namespace tavrin
