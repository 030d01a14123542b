#pragma once
// The route table: exact paths by method, each reading its request record
// from the query string or the JSON body before the handler runs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/main/app_state.h"
#include "src/main/http.h"
#include "src/pipelines/json_body.h"
#include "src/pipelines/query_string.h"
#include "src/pipelines/reply.h"

namespace tavrin {

class Router {
 public:
  using Handler = std::function<http::Response(const http::Request&)>;

  void add(std::string_view method, std::string_view path, Handler handler);
  // The handler registered for exactly this method and path, else 404 with an
  // empty body. Never throws: a failing handler is answered with a 500.
  http::Response dispatch(const http::Request& request) const;
  std::size_t size() const { return routes_.size(); }

 private:
  std::unordered_map<std::string, Handler> routes_;  // "METHOD path"
};

http::Response to_response(pipelines::Reply reply);

// 400 "Query deserialize error: ..." when the query string cannot be read.
template <class Q, class F>
Router::Handler from_query(F handler) {
  return [handler = std::move(handler)](const http::Request& request) -> http::Response {
    auto query = pipelines::read_query<Q>(request.query);
    if (!query.value) {
      return {400, "text/plain; charset=utf-8", "Query deserialize error: " + query.error.message};
    }
    return to_response(handler(*query.value));
  };
}

// 409 with an empty body when the JSON body cannot be read.
template <class Q, class F>
Router::Handler from_json(F handler) {
  return [handler = std::move(handler)](const http::Request& request) -> http::Response {
    const auto content_type = request.header("Content-Type");
    pipelines::JsonBody body;
    if (content_type) body.content_type = *content_type;
    body.body = request.body;
    body.too_large = request.body_too_large;
    auto record = pipelines::read_json<Q>(body);
    if (!record) return {409, "", ""};
    return to_response(handler(*record));
  };
}

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view handler;  // the handler's name
  Router::Handler (*bind)(std::shared_ptr<const AppState> state);
};

// All registrations, in registration order.
const std::vector<Route>& route_table();

Router make_router(const std::shared_ptr<const AppState>& state);

// The worker's application: request log around the router.
http::Application make_application(std::shared_ptr<const AppState> state);

}  // namespace tavrin
