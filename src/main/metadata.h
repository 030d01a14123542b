#pragma once
// The server's own routes: what it serves and how it is set up, and whether it is up.

#include <string>
#include <vector>

#include "src/lib/config.h"
#include "src/lib/model_config.h"
#include "src/pipelines/app_state.h"
#include "src/pipelines/pipeline.h"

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

// GET /metadata and GET /healthcheck, the server's own rows.
pipelines::PipelineRoute metadata_route();
pipelines::PipelineRoute healthcheck_route();

}  // namespace tavrin
