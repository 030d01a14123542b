/*
 * Builds the replies for the server's own routes from the shared AppState. The POST handlers are
 * thin: they pass on the raw content type, body and body_too_large flag with the tokenizer and,
 * except for tokenize and decode, the session, and the called function makes the reply. The
 * metadata and models handlers gather their values here: get_metadata() fills a ServerMetadata and
 * serialises it with to_json(), while get_openai_models() looks up the model file's time.
 */
#include "src/main/handlers.h"

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "src/main/pipeline_table.h"
#include "src/openai/openai_api.h"
#include "src/pipelines/batch.h"
#include "src/rerank/rerank.h"
#include "src/tokenizeroute/tokenizeroute.h"

namespace tavrin {

std::string to_json(const ServerMetadata& m) {
  // ordered_json keeps keys in the order they are inserted, where plain json would sort them, so
  // moving an assignment below changes the body.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["onnx_producer_name"] = m.onnx_producer_name;
  j["onnx_graph_name"] = m.onnx_graph_name;
  j["onnx_domain"] = m.onnx_domain;
  j["onnx_description"] = m.onnx_description;
  j["tokenizer_name"] = m.tokenizer_name;
  j["model_name"] = m.model_name;
  j["input_names"] = m.input_names;
  j["output_names"] = m.output_names;
  // Indexing first inserts a null under the key, which fixes its place in the order; the
  // two-argument to_json is then handed that element to fill.
  to_json(j["tavrin_config"], m.tavrin_config);
  to_json(j["model_config"], m.model_config);
  j["batching"] = m.batching;
  // Paths and model texts need not be UTF-8; the body must stay valid JSON.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace handlers {

namespace {

// One batchable route in the configured pipeline's row is enough. A pipeline name that matches no
// row leaves the flag false, and the && below then skips asking about the model.
bool batches_requests(const AppState& state) {
  bool batchable = false;
  for (const auto& row : pipeline_table()) {
    if (row.flag.name != state.tavrin_config.pipeline) continue;
    for (const auto& route : row.routes) batchable = batchable || route.batchable;
  }
  pipelines::BatchPolicy policy;
  policy.max_tokens = state.tavrin_config.max_batch_tokens;
  return batchable && pipelines::requests_share_runs(state.session(), policy);
}

}  // namespace

Reply get_metadata(const AppState& state) {
  ServerMetadata metadata;
  {
    // The lock covers only the reading of the four ONNX texts. The block ends it before
    // batches_requests() is handed the same session and before the JSON is built.
    std::lock_guard lock(state.session().mutex);
    const auto& m = state.session().session.metadata();
    metadata.onnx_producer_name = m.model_metadata_get_producername;
    metadata.onnx_graph_name = m.model_metadata_get_graphname;
    metadata.onnx_domain = m.model_metadata_get_domain;
    metadata.onnx_description = m.model_metadata_get_description;
  }
  metadata.tokenizer_name = state.tokenizer_name;
  metadata.model_name = state.model_name;
  metadata.input_names = state.input_names;
  metadata.output_names = state.output_names;
  metadata.tavrin_config = state.tavrin_config;
  metadata.model_config = state.model_config;
  metadata.batching = batches_requests(state);
  return pipelines::json_reply(to_json(metadata));
}

Reply get_healthcheck() { return Reply{200, "", ""}; }

Reply post_openai_embeddings(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                             const AppState& state) {
  return openai::embeddings(content_type, body, body_too_large, state.model_config.name, state.input_names,
                            *state.tokenizer, state.session(), state.model_config);
}

Reply post_rerank(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                  const AppState& state) {
  return rerank::rerank(rerank::Shape::Tavrin, content_type, body, body_too_large, state.input_names, *state.tokenizer,
                        state.session());
}

Reply post_cohere_rerank(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                         const AppState& state) {
  return rerank::rerank(rerank::Shape::Cohere, content_type, body, body_too_large, state.input_names, *state.tokenizer,
                        state.session());
}

Reply post_tokenize(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                    const AppState& state) {
  return tokenizeroute::tokenize(content_type, body, body_too_large, *state.tokenizer);
}

Reply post_decode(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                  const AppState& state) {
  return tokenizeroute::decode(content_type, body, body_too_large, *state.tokenizer);
}

Reply get_openai_models(const AppState& state) {
  // The model file's modification time stands for when the model was made.
  struct stat info {};
  // When the file cannot be examined, the time falls back to 0 and the model is still listed.
  const std::int64_t created = ::stat(state.model_name.c_str(), &info) == 0 ? info.st_mtime : 0;
  return openai::models(state.model_config.name, created);
}

}  // namespace handlers
}  // namespace tavrin
