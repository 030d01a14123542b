#pragma once
// The route handlers: each hands its request record and the state's pieces to
// its pipeline entry and returns what the entry answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/config.h"
#include "src/lib/model_config.h"
#include "src/main/app_state.h"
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
};

std::string to_json(const ServerMetadata& metadata);

namespace handlers {

using pipelines::Reply;

Reply get_inference(const pipelines::EncodeQuery& query, const AppState& state);
Reply post_inference(const pipelines::EncodeQuery& query, const AppState& state);
Reply get_metadata(const AppState& state);
Reply get_healthcheck();
Reply get_question_answering(const pipelines::QuestionAnsweringQuery& query, const AppState& state);
Reply post_question_answering(const pipelines::QuestionAnsweringQuery& query, const AppState& state);
Reply get_sentence_transformers(const pipelines::EncodeQuery& query, const AppState& state);
Reply post_sentence_transformers(const pipelines::EncodeQuery& query, const AppState& state);
Reply get_sequence_classification(const pipelines::EncodeQuery& query, const AppState& state);
Reply post_sequence_classification(const pipelines::EncodeQuery& query, const AppState& state);
Reply get_token_classification(const pipelines::EncodeQuery& query, const AppState& state);
Reply post_token_classification(const pipelines::EncodeQuery& query, const AppState& state);
Reply get_cross_encoding(const pipelines::CrossEncodeQuery& query, const AppState& state);
Reply post_cross_encoding(const pipelines::CrossEncodeQuery& query, const AppState& state);
Reply get_visual(const pipelines::VisualQuery& query, const AppState& state);
Reply post_visual(const pipelines::VisualQuery& query, const AppState& state);
Reply get_text_visual(const pipelines::EncodeQuery& query, const AppState& state);
Reply post_text_visual(const pipelines::EncodeQuery& query, const AppState& state);
// The API existing embedding clients speak; the body is read by the handler.
Reply post_openai_embeddings(std::optional<std::string_view> content_type, std::string_view body,
                             bool body_too_large, const AppState& state);
Reply get_openai_models(const AppState& state);

}  // namespace handlers
}  // namespace tavrin
