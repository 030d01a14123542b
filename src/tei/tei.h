#pragma once
// The API of the Hub's embedding server, as its clients (huggingface_hub's
// InferenceClient, langchain-huggingface, llama-index, Haystack) post it:
// POST /embed, /embed_all and /predict over the model's first windows (/embed
// with "long_inputs": "mean" over all of them), GET /info and /health. Bodies
// take {"inputs": ...} with the members at the top or under "parameters" (the
// Hub's task protocol); errors answer {"error","error_type"}.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/pipelines/error.h"
#include "src/pipelines/first_window.h"
#include "src/pipelines/pipeline.h"

namespace tavrin::tei {

// Most inputs in one request, and most tokens over all of them: as /v1/embeddings.
inline constexpr std::size_t kMaxInputs = pipelines::kMaxRequestTexts;
inline constexpr std::size_t kMaxRequestTokens = pipelines::kMaxRequestTokens;
inline constexpr std::size_t kMaxRunTokens = pipelines::kMaxRunTokens;

// An error in this API's shape; `type` is its "error_type" ("Validation",
// "Tokenizer", "Backend").
pipelines::ApiError error(unsigned status, std::string message, std::string type = "Validation");

// The rows: POST /embed, /embed_all, /predict; GET /info, /health.
std::vector<pipelines::PipelineRoute> routes();

// The rows of /tokenize and /decode (tokenizeroute's), reading this API's
// bodies too: {"inputs": text | [texts], "add_special_tokens"?, "prompt_name"?}
// answers [[{"id","text","special","start","stop"}]] per input, and {"ids":
// [[...]], "skip_special_tokens"?} a list of texts. Other bodies reach the rows
// as they are.
std::vector<pipelines::PipelineRoute> with_inputs(std::vector<pipelines::PipelineRoute> rows);

// The Hub's task protocol over the pipelines' own jobs, where InferenceClient
// posts it: POST /tasks/token-classification ({"inputs": text}) and
// /tasks/question-answering ({"inputs": {"question", "context"}}), read into the
// body of `table`'s /token-classification and /question-answering rows and
// answered in the task's shape. The table must outlive the rows.
std::vector<pipelines::PipelineRoute> task_routes(const std::vector<pipelines::Pipeline>& table);

}  // namespace tavrin::tei
