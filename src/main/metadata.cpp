/*
 * Answers two GET routes: one returns the server's configuration and model details as JSON, the
 * other an empty 200. For the first, get_metadata fills a ServerMetadata from the session and the
 * shared AppState, and to_json turns it into the body, anew for each request. The two row
 * functions only build table entries whose get handler returns a finished reply.
 */
#include "src/main/metadata.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "src/engine/engine.h"
#include "src/main/pipeline_table.h"

namespace tavrin {

std::string to_json(const ServerMetadata& m) {
  // An ordered object keeps the keys in the order they are assigned below.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["onnx_producer_name"] = m.onnx_producer_name;
  j["onnx_graph_name"] = m.onnx_graph_name;
  j["onnx_domain"] = m.onnx_domain;
  j["onnx_description"] = m.onnx_description;
  j["tokenizer_name"] = m.tokenizer_name;
  j["model_name"] = m.model_name;
  j["input_names"] = m.input_names;
  j["output_names"] = m.output_names;
  to_json(j["tavrin_config"], m.tavrin_config);
  to_json(j["model_config"], m.model_config);
  j["batching"] = m.batching;
  // Paths and model texts need not be UTF-8; the body must stay valid JSON.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// True when a route of the configured pipeline is batchable and the engine lets requests share
// runs under the token limit. A pipeline name absent from the table gives false without asking the
// engine.
bool batches_requests(const AppState& state) {
  bool batchable = false;
  for (const auto& row : pipeline_table()) {
    if (row.flag.name != state.tavrin_config.pipeline) continue;
    for (const auto& route : row.routes) batchable = batchable || route.batchable;
  }
  engine::BatchPolicy policy;
  policy.max_tokens = state.tavrin_config.max_batch_tokens;
  return batchable && engine::requests_share_runs(state.session(), policy);
}

pipelines::Reply get_metadata(const AppState& state) {
  ServerMetadata metadata;
  {
    // The lock covers only the copy from the session, so it is not held while the JSON is built.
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

}  // namespace

pipelines::PipelineRoute metadata_route() {
  pipelines::PipelineRoute row{"/metadata", "get_metadata", {}, nullptr, nullptr};
  row.get = [](const pipelines::RouteRequest&, const AppState& state) {
    return pipelines::Prepared{get_metadata(state), nullptr};
  };
  return row;
}

pipelines::PipelineRoute healthcheck_route() {
  pipelines::PipelineRoute row{"/healthcheck", "get_healthcheck", {}, nullptr, nullptr};
  // Uses neither the state nor the session's mutex, so it does not wait for a session in use, as
  // /metadata can.
  row.get = [](const pipelines::RouteRequest&, const AppState&) {
    return pipelines::Prepared{pipelines::Reply{200, "", ""}, nullptr};
  };
  return row;
}

}  // namespace tavrin
