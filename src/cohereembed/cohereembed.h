#pragma once
// Cohere's embed API over the model's sentence vectors: POST /v2/embed and
// POST /v1/embed, answered in the shape the cohere clients read, with the
// output types of pipelines/packing.h. Errors answer in the OpenAI shape, as the
// cohere rerank routes do.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/lib/model_config.h"
#include "src/openai/openai_api.h"
#include "src/pipelines/error.h"
#include "src/pipelines/packing.h"
#include "src/pipelines/pipeline.h"

namespace tavrin::cohereembed {

using pipelines::EmbeddingType;

struct EmbedRequest {
  int version = 2;                   // 1: /v1/embed, 2: /v2/embed
  std::vector<std::string> texts;    // as sent; the answer echoes them
  std::vector<EmbeddingType> types;  // in the order asked, each once
  bool by_type = true;               // false: v1 without embedding_types, a plain list of floats
  openai::EmbeddingsRequest job;     // what the embeddings job runs
};

// Reads a body: "texts" (required), "input_type", "embedding_types",
// "truncate" ("NONE", "START", "END"; default "END": a long text's first
// window; "START" its last tokens), "output_dimension", "long_inputs"
// ("mean": a long text as the token-weighted mean of its windows); "model" is
// ignored. input_type "search_query"/"search_document" take the model's query
// and document prompts, "classification"/"clustering" the prompt of that name
// where the model has one. Errors are 400 (413 for too many texts).
std::variant<EmbedRequest, pipelines::ApiError> parse_embed_request(int version, const pipelines::RouteRequest& request,
                                                                    const ModelConfig& config);

// The answer: {"id","embeddings":{"<type>":[...]},"texts","meta"} and
// "response_type": "embeddings_by_type", or for v1 without embedding_types
// "embeddings_floats" with "embeddings" a list of float vectors.
std::string embed_json(const EmbedRequest& request, const pipelines::Rows& vectors, std::string_view id,
                       std::uint64_t tokens);

// The rows: POST /v2/embed and POST /v1/embed.
std::vector<pipelines::PipelineRoute> routes();

}  // namespace tavrin::cohereembed
