#include "src/main/routes.h"

#include <cstdlib>
#include <exception>

#include "src/main/handlers.h"
#include "src/main/auth.h"
#include "src/main/logging.h"
#include "src/main/operations.h"

namespace tavrin {

void Router::add(std::string_view method, std::string_view path, Handler handler) {
  std::string key(method);
  key += ' ';
  key += path;
  routes_[std::move(key)] = std::move(handler);
}

http::Response Router::dispatch(const http::Request& request) const {
  std::string key = request.method;
  key += ' ';
  key += request.path;
  const auto found = routes_.find(key);
  if (found == routes_.end()) return {404, "", ""};
  try {
    return found->second(request);
  } catch (const std::exception& e) {
    return to_response(pipelines::error_reply(e.what()));
  } catch (...) {
    return to_response(pipelines::error_reply("internal error"));
  }
}

http::Response to_response(pipelines::Reply reply) {
  return {reply.status, std::move(reply.content_type), std::move(reply.body)};
}

namespace {

using State = std::shared_ptr<const AppState>;
using pipelines::CrossEncodeQuery;
using pipelines::EncodeQuery;
using pipelines::QuestionAnsweringQuery;
using pipelines::VisualQuery;

template <class Q, pipelines::Reply (*H)(const Q&, const AppState&)>
Router::Handler query_route(State state) {
  return from_query<Q>([state = std::move(state)](const Q& q) { return H(q, *state); });
}

template <class Q, pipelines::Reply (*H)(const Q&, const AppState&)>
Router::Handler json_route(State state) {
  return from_json<Q>([state = std::move(state)](const Q& q) { return H(q, *state); });
}

Router::Handler metadata_route(State state) {
  return [state = std::move(state)](const http::Request&) { return to_response(handlers::get_metadata(*state)); };
}

// The /v1 routes read their body themselves: their clients expect errors in their own shape.
Router::Handler openai_embeddings_route(State state) {
  return [state = std::move(state)](const http::Request& request) {
    const auto content_type = request.header("Content-Type");
    return to_response(handlers::post_openai_embeddings(
        content_type ? std::optional<std::string_view>(*content_type) : std::nullopt, request.body,
        request.body_too_large, *state));
  };
}

Router::Handler openai_models_route(State state) {
  return [state = std::move(state)](const http::Request&) { return to_response(handlers::get_openai_models(*state)); };
}

Router::Handler healthcheck_route(State) {
  return [](const http::Request&) { return to_response(handlers::get_healthcheck()); };
}

#define TAVRIN_GET(path, name, Q) {"GET", path, #name, &query_route<Q, &handlers::name>}
#define TAVRIN_POST(path, name, Q) {"POST", path, #name, &json_route<Q, &handlers::name>}
#define TAVRIN_PAIR(path, get, post, Q) TAVRIN_GET(path, get, Q), TAVRIN_GET(path "/", get, Q), \
                                        TAVRIN_POST(path, post, Q), TAVRIN_POST(path "/", post, Q)

}  // namespace

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      TAVRIN_GET("/", get_inference, EncodeQuery),
      TAVRIN_PAIR("/embeddings", get_inference, post_inference, EncodeQuery),
      {"GET", "/metadata", "get_metadata", &metadata_route},
      {"GET", "/metadata/", "get_metadata", &metadata_route},
      TAVRIN_PAIR("/question-answering", get_question_answering, post_question_answering, QuestionAnsweringQuery),
      TAVRIN_PAIR("/sentence-transformers", get_sentence_transformers, post_sentence_transformers, EncodeQuery),
      TAVRIN_PAIR("/text-classification", get_sequence_classification, post_sequence_classification, EncodeQuery),
      TAVRIN_PAIR("/sequence-classification", get_sequence_classification, post_sequence_classification,
                  EncodeQuery),
      TAVRIN_PAIR("/token-classification", get_token_classification, post_token_classification, EncodeQuery),
      TAVRIN_PAIR("/cross-encoding", get_cross_encoding, post_cross_encoding, CrossEncodeQuery),
      TAVRIN_PAIR("/visual", get_visual, post_visual, VisualQuery),
      TAVRIN_PAIR("/text-visual", get_text_visual, post_text_visual, EncodeQuery),
      {"POST", "/v1/embeddings", "post_openai_embeddings", &openai_embeddings_route},
      {"POST", "/v1/embeddings/", "post_openai_embeddings", &openai_embeddings_route},
      {"GET", "/v1/models", "get_openai_models", &openai_models_route},
      {"GET", "/v1/models/", "get_openai_models", &openai_models_route},
      {"GET", "/healthcheck", "get_healthcheck", &healthcheck_route},
      {"GET", "/healthcheck/", "get_healthcheck", &healthcheck_route},
  };
  return table;
}

#undef TAVRIN_PAIR
#undef TAVRIN_POST
#undef TAVRIN_GET

Router make_router(const std::shared_ptr<const AppState>& state) {
  Router router;
  for (const auto& route : route_table()) router.add(route.method, route.path, route.bind(state));
  return router;
}

http::Application make_application(std::shared_ptr<const AppState> state) {
  auto router = std::make_shared<const Router>(make_router(state));
  // The state lives as long as the application; the router's handlers hold it.
  http::Application app = [router](const http::Request& request) { return router->dispatch(request); };
  // Refusals are counted and logged like any answer, and run nothing.
  if (auto key = auth::key_from(std::getenv(auth::kKeyVariable))) {
    app = auth::with_access_key(std::move(app), std::move(*key));
  }
  return logging::with_request_log(operations::with_metrics(std::move(app)));
}

}  // namespace tavrin
