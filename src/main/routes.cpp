/*
 * Turns the pipelines' route descriptions into a flat table of method and path, binds that table
 * to the loaded state as a router, and wraps the router in the server's layers. A request is
 * looked up by its method and path, converted to the pipelines' request type, prepared and
 * completed by the engine, then held to the answer limit. Batched requests take a parallel path
 * through the same prepare functions. Rows and handlers keep references into the route
 * descriptions, which must outlive them.
 */
#include "src/main/routes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "src/main/auth.h"
#include "src/main/cors.h"
#include "src/main/logging.h"
#include "src/main/metadata.h"
#include "src/main/operations.h"
#include "src/main/pipeline_table.h"
#include "src/pipelines/error.h"

namespace tavrin {

// The key is method, blank, path, as in "GET /metadata". Adding the same key again replaces the
// earlier entry, so of two rows with one key the later wins.
void Router::add(std::string_view method, std::string_view path, Handler handler, BatchHandler batch) {
  std::string key(method);
  key += ' ';
  key += path;
  routes_[std::move(key)] = Entry{std::move(handler), std::move(batch)};
}

namespace {

// A failing handler costs its own request only.
template <class F>
auto guarded(F&& handler) -> decltype(handler()) {
  try {
    return handler();
  } catch (const std::exception& e) {
    return decltype(handler()){to_response(pipelines::error_reply(e.what()))};
  } catch (...) {
    return decltype(handler()){to_response(pipelines::error_reply("internal error"))};
  }
}

}  // namespace

http::Response Router::dispatch(const http::Request& request) const {
  std::string key = request.method;
  key += ' ';
  key += request.path;
  auto found = routes_.find(key);
  // Cutting the four letters of "HEAD" leaves the blank and the path, so "HEAD /metadata" is
  // looked up as "GET /metadata". The answer still carries its body here.
  if (found == routes_.end() && request.method == "HEAD") found = routes_.find("GET" + key.substr(4));
  if (found == routes_.end()) return {404, "", ""};
  return guarded([&] { return found->second.handler(request); });
}

// Has no fallback from HEAD to GET as `dispatch` does, so a HEAD request is never reported as able
// to share a run.
bool Router::shares(const http::Request& request) const {
  std::string key = request.method;
  key += ' ';
  key += request.path;
  const auto found = routes_.find(key);
  return found != routes_.end() && found->second.batch != nullptr;
}

std::vector<std::optional<http::Response>> Router::dispatch_batch(
    const std::vector<const http::Request*>& requests) const {
  // The first request alone picks the handler for the whole list, so the list must not be empty
  // and its requests must belong to one route.
  std::string key = requests.front()->method;
  key += ' ';
  key += requests.front()->path;
  const auto found = routes_.find(key);
  if (found == routes_.end() || !found->second.batch) {
    std::vector<std::optional<http::Response>> answers(requests.size());
    // The other slots stay empty, which tells the caller that those requests still need an answer.
    answers.front() = dispatch(*requests.front());
    return answers;
  }
  try {
    return found->second.batch(requests);
  } catch (...) {
    // Nothing was answered: the first alone, the others wait their turn.
    std::vector<std::optional<http::Response>> answers(requests.size());
    // `dispatch` has its own guard, so if the first request fails again it gets an error reply and
    // the exception goes no further.
    answers.front() = dispatch(*requests.front());
    return answers;
  }
}

http::Response to_response(pipelines::Reply reply) {
  return {reply.status, std::move(reply.content_type), std::move(reply.body)};
}

http::Response within_answer_limit(http::Response answer, pipelines::ApiError::Body errors, std::size_t limit) {
  // Only successful answers are measured, and one of exactly `limit` bytes passes: with a limit of
  // 50, 50 bytes go out and 51 become a 413. The refusal itself is not measured, so even a tiny
  // limit yields a readable error.
  if (answer.status < 200 || answer.status >= 300 || answer.body.size() <= limit) return answer;
  pipelines::ApiError refusal(pipelines::answer_too_large(limit), 413, errors);
  if (errors == pipelines::ApiError::Body::OpenAI) refusal.code = "answer_too_large";
  return to_response(refusal.reply());
}

namespace {

using State = std::shared_ptr<const AppState>;

pipelines::RouteRequest route_request(const http::Request& request) {
  pipelines::RouteRequest out;
  out.query = request.query;
  for (const auto& [name, value] : request.headers) {
    // Header names ignore case, and 12 is the length of "content-type"; equal lengths keep
    // `std::equal` within the literal. The cast matters because `tolower` is undefined for
    // negative `char` values. The first match wins.
    if (name.size() == 12 && std::equal(name.begin(), name.end(), "content-type", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      out.content_type = value;
      break;
    }
  }
  out.body = request.body;
  out.body_too_large = request.body_too_large;
  return out;
}

}  // namespace

std::vector<Route> routes_of(const std::vector<pipelines::Pipeline>& table,
                             const std::vector<pipelines::PipelineRoute>& shapes) {
  // The server's own rows live as long as the process, like the table's.
  static const pipelines::PipelineRoute metadata = metadata_route();
  static const pipelines::PipelineRoute healthcheck = healthcheck_route();
  std::vector<Route> rows;
  const auto add = [&](std::string method, std::string path, std::string_view handler,
                       const pipelines::PipelineRoute& route) {
    // A reference into the caller's route, which the handlers and `&route` keep using after this
    // function returns. `table` and `shapes` must therefore outlive the rows, and neither vector
    // may grow or be reassigned meanwhile.
    const pipelines::Prepare& prepare = method == "GET" ? route.get : route.post;
    // Binding is delayed so that the table can exist before a model is loaded. Each bound handler
    // holds its own share of the state and keeps it alive.
    auto bind = [&prepare](State state) -> Router::Handler {
      return [&prepare, state = std::move(state)](const http::Request& request) {
        return to_response(engine::complete(prepare(route_request(request), *state)));
      };
    };
    rows.push_back({std::move(method), std::move(path), std::string(handler), std::move(bind), &route, route.errors});
  };
  const auto add_route = [&](const pipelines::PipelineRoute& route) {
    std::vector<std::string> paths{std::string(route.path)};
    if (route.path != "/") paths.push_back(std::string(route.path) + "/");  // "/" has no twin
    for (const auto& path : paths) {
      // A route with both functions yields four rows: GET and POST, each with and without the
      // trailing slash.
      if (route.get) add("GET", path, route.get_name, route);
      if (route.post) add("POST", path, route.post_name, route);
    }
  };
  // Order decides conflicts: the router keeps the last row for a key, so a shape would replace a
  // pipeline's row with the same method and path, and the health check would replace either.
  for (const auto& pipeline : table) {
    for (const auto& route : pipeline.routes) add_route(route);
  }
  add_route(metadata);
  for (const auto& route : shapes) add_route(route);
  add_route(healthcheck);
  return rows;
}

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = routes_of(pipeline_table());
  return table;
}

namespace {

// The engine reads the requests in turn and runs the first with those that fit beside it.
Router::BatchHandler batch_handler(const Route& route, State state, engine::BatchPolicy policy) {
  // The same choice as in `routes_of`, so a request is read alike whether it is answered alone or
  // in a batch.
  const pipelines::Prepare& prepare = route.method == "GET" ? route.pipeline->get : route.pipeline->post;
  return [&prepare, state = std::move(state), policy](const std::vector<const http::Request*>& requests) {
    std::vector<engine::Read> reads;
    reads.reserve(requests.size());
    for (const http::Request* request : requests) {
      // Each read refers to this closure's state and to a request owned by the caller, so it must
      // not be kept beyond this call.
      reads.emplace_back([&prepare, &state, request] { return prepare(route_request(*request), *state); });
    }
    auto replies = engine::answer_waiting(reads, policy);
    std::vector<std::optional<http::Response>> answers(replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      // A missing reply means the request did not fit into this run; its slot stays empty.
      if (replies[i]) answers[i] = to_response(std::move(*replies[i]));
    }
    return answers;
  };
}

}  // namespace

Router make_router(const std::shared_ptr<const AppState>& state, const engine::BatchPolicy& batching,
                   const std::vector<Route>& routes) {
  Router router;
  // Copied once, so later changes to the configuration do not reach a router already built.
  const std::size_t limit = state->tavrin_config.max_answer_bytes;
  for (const auto& route : routes) {
    Router::BatchHandler batch;
    // Without all three conditions `batch` stays empty, and the router then answers the route's
    // requests one at a time.
    if (batching.max_tokens > 0 && route.pipeline != nullptr && route.pipeline->batchable) {
      batch = [inner = batch_handler(route, state, batching), shape = route.errors,
               limit](const std::vector<const http::Request*>& requests) {
        auto answers = inner(requests);
        for (auto& answer : answers) {
          // Each answer is measured by itself, so an oversized one becomes an error without
          // affecting those that shared its run.
          if (answer) answer = within_answer_limit(std::move(*answer), shape, limit);
        }
        return answers;
      };
    }
    router.add(
        route.method, route.path,
        [handler = route.bind(state), shape = route.errors, limit](const http::Request& request) {
          return within_answer_limit(handler(request), shape, limit);
        },
        std::move(batch));
  }
  return router;
}

http::Service make_application(const std::shared_ptr<const AppState>& state) {
  engine::BatchPolicy batching;
  batching.max_tokens = state->tavrin_config.max_batch_tokens;
  auto router = std::make_shared<const Router>(make_router(state, batching, route_table()));
  // The state lives as long as the application; the router's handlers hold it.
  http::Service service([router](const http::Request& request) { return router->dispatch(request); });
  // `batch` and `shares` are set together or not at all: one says which requests may wait for
  // company, the other answers them.
  if (batching.max_tokens > 0) {
    service.batch = [router](const std::vector<const http::Request*>& requests) {
      return router->dispatch_batch(requests);
    };
    service.shares = [router](const http::Request& request) { return router->shares(request); };
  }
  // Refusals are counted and logged like any answer, and run nothing.
  if (auto key = auth::key_from(std::getenv(auth::kKeyVariable))) {
    service = auth::with_access_key(std::move(service), std::move(*key));
  }
  // Outside the key: a browser's preflight carries none.
  if (!state->tavrin_config.cors_allow_origins.empty()) {
    service = cors::with_cors(std::move(service), {state->tavrin_config.cors_allow_origins});
  }
  // The last wrapper is the outermost: a request passes the log, metrics, CORS and the key before
  // the router. Metrics and log therefore also see the key's refusals, with any headers CORS has
  // added.
  return logging::with_request_log(operations::with_metrics(std::move(service)));
}

}  // namespace tavrin
