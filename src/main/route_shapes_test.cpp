// A new request shape over an existing job is its row and its reader/writer:
// the route table, the router, the engine and the answer limit do the rest.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "src/lib/model_config.h"
#include "src/main/pipeline_table.h"
#include "src/main/routes.h"
#include "src/openai/openai_api.h"
#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/test_models.h"

namespace tavrin {
namespace {

using json = nlohmann::json;

// The writer: {"embedding":[...],"tokens":n} for the one text.
std::string one_vector_json(const pipelines::Rows& vectors, const openai::EmbeddingsRequest&, std::string_view,
                            std::uint64_t tokens) {
  // Reads the first vector without a test, so it needs at least one; the reader below always asks
  // for exactly one text.
  std::string out = "{\"embedding\":[";
  for (std::size_t i = 0; i < vectors.front().size(); ++i) {
    if (i > 0) out += ',';
    pipelines::append_float(out, vectors.front()[i]);
  }
  out += "],\"tokens\":";
  pipelines::append_u64(out, tokens);
  out += '}';
  return out;
}

// The reader: {"text": "..."} into the embeddings job's request.
pipelines::Prepared read_one_text(const pipelines::RouteRequest& request, const AppState& state) {
  auto object = pipelines::read_json_object(request.content_type, request.body, request.body_too_large);
  // A reply with a null second member ends the request here: there is no work to run.
  if (auto* error = std::get_if<pipelines::ApiError>(&object)) return {error->reply(), nullptr};
  const json& body = std::get<json>(object);
  // `contains` has to come first, since `[]` on a const JSON object is undefined for a missing
  // key.
  if (!body.contains("text") || !body["text"].is_string()) {
    return {pipelines::ApiError(400, "'text' must be a string", "text", "invalid_type").reply(), nullptr};
  }
  openai::EmbeddingsRequest one;
  one.inputs = {body["text"].get<std::string>()};
  // Only the writer is this shape's own; the names, tokenizer and session come from the shared
  // state, as they would for any embeddings request.
  return openai::prepare_embeddings(std::move(one), state.model_config.name, state.input_names, *state.tokenizer,
                                    state.session(), state.model_config, &one_vector_json);
}

http::Request post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
  http::Request r;
  r.method = "POST";
  r.target = r.path = path;
  r.version = "HTTP/1.1";
  r.headers = {{"Content-Type", type}};
  r.body = body;
  return r;
}

TEST(RouteShapes, ANewShapeOverAnExistingJobIsItsRowAndItsReaderAndWriter) {
  const auto dir = pipelines::testing::model_dir("bert-tiny");
  ModelConfig config = config_from_file((dir / "config.json").string());
  // `config` is read here and moved into the state further down, so this call has to stay above
  // that move.
  auto loaded = pipelines::testing::load_model("bert-tiny",
                                               static_cast<std::size_t>(config.max_position_embeddings - 2));
  auto state = std::make_shared<AppState>();
  state->tokenizer = loaded.tokenizer;
  state->sessions.push_back(std::move(loaded.session));
  state->input_names = loaded.input_names;
  state->model_config = std::move(config);
  // Large enough that the limit plays no part until the end of the test lowers it.
  state->tavrin_config.max_answer_bytes = 1'000'000;

  std::vector<pipelines::PipelineRoute> shapes = route_shapes();
  shapes.push_back(pipelines::client_route("/v1/embed-one", "post_embed_one", &read_one_text));
  const auto rows = routes_of(pipeline_table(), shapes);
  // One POST-only shape adds two rows, the path and its twin with a trailing slash.
  EXPECT_EQ(rows.size(), route_table().size() + 2);
  std::set<std::string> added;
  for (const auto& row : rows) {
    if (row.path.starts_with("/v1/embed-one")) added.insert(row.method + " " + row.path + " " + row.handler);
  }
  EXPECT_EQ(added, (std::set<std::string>{"POST /v1/embed-one post_embed_one", "POST /v1/embed-one/ post_embed_one"}));

  const Router router = make_router(state, {}, rows);
  // Goes through the slash twin, while the error cases below use the plain path, so both rows are
  // exercised.
  const auto one = router.dispatch(post("/v1/embed-one/", R"({"text":"hello there"})"));
  ASSERT_EQ(one.status, 200u) << one.body;
  // The same text through the existing list shape gives the expected vector and token count, so no
  // numbers need to be written into the test.
  const auto list = router.dispatch(post("/v1/embeddings", R"({"input":["hello there"]})"));
  ASSERT_EQ(list.status, 200u) << list.body;
  const json got = json::parse(one.body);
  const json want = json::parse(list.body);
  EXPECT_EQ(got["embedding"], want["data"][0]["embedding"]);  // the same job, bit for bit
  EXPECT_EQ(got["tokens"], want["usage"]["prompt_tokens"]);

  // Its errors take the shape its row names, the body's reading included.
  const auto wrong_type = json::parse(router.dispatch(post("/v1/embed-one", "{}", "text/plain")).body);
  EXPECT_EQ(wrong_type["error"]["code"], "invalid_content_type");
  // Here "text" is present but a number, which reaches the second half of the reader's condition.
  const auto no_text = router.dispatch(post("/v1/embed-one", R"({"text":3})"));
  EXPECT_EQ(no_text.status, 400u);
  EXPECT_EQ(json::parse(no_text.body)["error"]["param"], "text");
  // And the answer limit holds for it as for every row.
  state->tavrin_config.max_answer_bytes = 50;
  // `make_router` copies the limit into its handlers, so lowering it in the state does not affect
  // the first router; a second one has to be built.
  const Router small = make_router(state, {}, rows);
  const auto too_large = small.dispatch(post("/v1/embed-one", R"({"text":"hello there"})"));
  EXPECT_EQ(too_large.status, 413u);
  // This code is set only for rows with the OpenAI error shape, so it also shows that the new row
  // has that shape.
  EXPECT_EQ(json::parse(too_large.body)["error"]["code"], "answer_too_large");
}

}  // namespace
}  // namespace tavrin
