#pragma once
// The server's own handlers; the pipelines' routes come from the pipeline table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/config.h"
#include "src/lib/model_config.h"
#include "src/pipelines/app_state.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"

namespace tavrin {

// The body of GET "/metadata", written compactly with keys in this order.
struct ServerMetadata {
  std::string onnx_producer_name;
  std::string onnx_graph_name;
  std::string onnx_domain;
  std::string onnx_description;
  std::string tokenizer_name;
  std::string model_name;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  TavrinConfig tavrin_config;
  ModelConfig model_config;
  // Whether waiting requests share padded runs: --max-batch-tokens, a route
  // that batches, and a model whose answers padding leaves alone.
  bool batching = false;
};

std::string to_json(const ServerMetadata& metadata);

namespace handlers {

using pipelines::Reply;

Reply get_metadata(const AppState& state);
Reply get_healthcheck();
// The API existing embedding clients speak; the body is read by the handler.
Reply post_openai_embeddings(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                             const AppState& state);
Reply get_openai_models(const AppState& state);
// Reranking (/rerank in our shape, /v1/rerank and /v2/rerank in cohere's), /tokenize
// and /decode; these read their body themselves, as the /v1 routes do.
Reply post_rerank(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                  const AppState& state);
Reply post_cohere_rerank(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                         const AppState& state);
Reply post_tokenize(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                    const AppState& state);
Reply post_decode(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                  const AppState& state);

}  // namespace handlers
}  // namespace tavrin
