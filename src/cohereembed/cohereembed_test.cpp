/*
 * Checks the embed routes at two levels. The ParseEmbedRequest tests feed bodies straight to the
 * parser and need no model. The Routes tests load a small model, post through the route rows and
 * compare the answers with those of openai::prepare_embeddings on the same state, so expected
 * vectors are computed in the test run instead of being stored as numbers.
 */
#include "src/cohereembed/cohereembed.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/engine/engine.h"
#include "src/pipelines/test_models.h"

namespace tavrin::cohereembed {
namespace {

using nlohmann::json;

// Wraps a text as a JSON request that is not marked as too large, so a refusal in these tests
// comes from the content of the body.
pipelines::RouteRequest body(const std::string& text) { return {"", "application/json", text, false}; }

// Each case breaks one rule and gives the status and the member name a client should see. The
// images and inputs cases have no texts, yet must name the member that was sent.
TEST(ParseEmbedRequest, RefusalsNameTheMemberAtFault) {
  struct Case {
    std::string body;
    unsigned status;
    std::string param;
  };
  std::string many = "{\"texts\":[";
  // The loop runs to kMaxInputs inclusive and so writes one string more than allowed, the smallest
  // array that earns a 413.
  for (std::size_t i = 0; i <= openai::kMaxInputs; ++i) many += i == 0 ? "\"a\"" : ",\"a\"";
  many += "]}";
  const Case cases[] = {
      {"{}", 400, "texts"},
      {R"({"texts":"a"})", 400, "texts"},
      {R"({"texts":[]})", 400, "texts"},
      {R"({"texts":["a",3]})", 400, "texts"},
      {R"({"texts":["a",""]})", 400, "texts"},
      {many, 413, "texts"},
      {R"({"images":["data:image/png;base64,AA=="]})", 400, "images"},
      {R"({"inputs":[{"content":[]}]})", 400, "inputs"},
      {R"({"texts":["a"],"model":1})", 400, "model"},
      {R"({"texts":["a"],"embedding_types":"float"})", 400, "embedding_types"},
      {R"({"texts":["a"],"embedding_types":[]})", 400, "embedding_types"},
      {R"({"texts":["a"],"embedding_types":["int4"]})", 400, "embedding_types"},
      {R"({"texts":["a"],"input_type":"image"})", 400, "input_type"},
      {R"({"texts":["a"],"input_type":"query!"})", 400, "input_type"},
      {R"({"texts":["a"],"input_type":1})", 400, "input_type"},
      {R"({"texts":["a"],"truncate":"end"})", 400, "truncate"},
      {R"({"texts":["a"],"output_dimension":0})", 400, "output_dimension"},
      {R"({"texts":["a"],"long_inputs":"all"})", 400, "long_inputs"},
      {R"({"texts":["a"],"long_inputs":"mean","truncate":"END"})", 400, "long_inputs"},
      {R"({"texts":["a"],"long_inputs":"mean","truncate":"START"})", 400, "long_inputs"},
  };
  for (const auto& c : cases) {
    // An empty config is enough, since no refusal here depends on the model's prompts.
    const auto parsed = parse_embed_request(2, body(c.body), {});
    const auto* error = std::get_if<pipelines::ApiError>(&parsed);
    // Stops the test on an accepted body, as the pointer is read right below. The message is cut
    // to 80 characters because the oversized case would otherwise print its whole array.
    ASSERT_NE(error, nullptr) << c.body.substr(0, 80);
    EXPECT_EQ(error->status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(error->param, c.param) << c.body.substr(0, 80);
    EXPECT_EQ(error->body, pipelines::ApiError::Body::OpenAI);
  }
}

TEST(ParseEmbedRequest, InputTypesTakeTheModelsPrompts) {
  ModelConfig config;
  // Has a classification prompt but none for clustering, so the two branches of the prompt lookup
  // can be told apart below.
  config.prompts = std::map<std::string, std::string>{{"query", "q: "}, {"classification", "c: "}};
  const auto read = [&](const std::string& text) {
    // std::get throws if the parser answered with an error, so an unexpected refusal fails the
    // test here.
    return std::get<EmbedRequest>(parse_embed_request(2, body(text), config));
  };
  EXPECT_EQ(read(R"({"texts":["a"],"input_type":"search_query"})").job.input_type, "search_query");
  EXPECT_EQ(read(R"({"texts":["a"],"input_type":"classification"})").job.prompt_name, "classification");
  // A known input type without a prompt in the model is accepted and leaves prompt_name unset; it
  // is not an error.
  EXPECT_EQ(read(R"({"texts":["a"],"input_type":"clustering"})").job.prompt_name, std::nullopt);
  const auto plain = read(R"({"texts":["a","b"],"embedding_types":["int8","float","int8"],"truncate":"NONE"})");
  // The second int8 is dropped and the order asked for is kept, not the order of the enum.
  EXPECT_EQ(plain.types, (std::vector<EmbeddingType>{EmbeddingType::Int8, EmbeddingType::Float}));
  EXPECT_FALSE(plain.job.truncate);
  EXPECT_TRUE(read(R"({"texts":["a"]})").job.truncate);  // "END" unless asked
  EXPECT_FALSE(read(R"({"texts":["a"]})").job.keep_end);
  const auto start = read(R"({"texts":["a"],"truncate":"START"})");
  EXPECT_TRUE(start.job.truncate && start.job.keep_end);
}

// Gives each test a freshly loaded model in state_. The tokenizer, session and input names come
// from the same load and have to stay together.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // 126 is the token window, special tokens included; the lengths of the long texts below are
    // chosen around it.
    auto loaded = pipelines::testing::load_model("bert-tiny", 126);
    state_.tokenizer = loaded.tokenizer;
    state_.sessions.push_back(std::move(loaded.session));
    state_.input_names = loaded.input_names;
    state_.model_config.name = "bert-tiny";
  }
  // Row 0 is /v1/embed and row 1 is /v2/embed, following routes(). A wrong status is reported with
  // the reply's body, and the test goes on to parse it.
  json post(std::size_t row, const std::string& text, unsigned status = 200) {
    const auto rows = routes();
    auto reply = engine::complete(rows.at(row).post(body(text), state_));
    EXPECT_EQ(reply.status, status) << reply.body;
    return json::parse(reply.body);
  }
  // /v1/embeddings' answer for the texts.
  json embeddings_of(const std::vector<std::string>& texts) {
    return json::parse(
        engine::complete(openai::prepare_embeddings("application/json", json{{"input", texts}}.dump(), false,
                                                    "bert-tiny", state_.input_names, *state_.tokenizer,
                                                    state_.session(), state_.model_config))
            .body);
  }
  AppState state_;
};

TEST_F(Routes, AnswersInCoheresShapesWithTheVectorsOfV1Embeddings) {
  const std::vector<std::string> texts = {"hello there", "a second, longer text about plants"};
  // The reference answer: the same texts through the OpenAI path, giving both the vectors and the
  // token count to compare with.
  const json floats = json::parse(
      engine::complete(openai::prepare_embeddings("application/json", json{{"input", texts}}.dump(), false, "bert-tiny",
                                                  state_.input_names, *state_.tokenizer, state_.session(),
                                                  state_.model_config))
          .body);
  // The JSON library makes an object of a brace list only if every element is a pair starting with
  // a string, so {"float", "ubinary"} stays an array of two names.
  const json v2 = post(1, json{{"texts", texts}, {"embedding_types", {"float", "ubinary"}}}.dump());
  EXPECT_EQ(v2["response_type"], "embeddings_by_type");
  EXPECT_EQ(v2["texts"], texts);
  EXPECT_EQ(v2["meta"]["api_version"]["version"], "2");
  EXPECT_EQ(v2["meta"]["billed_units"]["input_tokens"], floats["usage"]["prompt_tokens"]);
  EXPECT_EQ(v2["id"].get<std::string>().size(), 36u);
  // Counts the types, not the texts; both happen to be 2 here.
  ASSERT_EQ(v2["embeddings"].size(), 2u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(v2["embeddings"]["float"][i], floats["data"][i]["embedding"]);  // the same job, bit for bit
    // Packs the reference floats in the test itself, which checks the route's bits against the
    // float vector of the same text.
    EXPECT_EQ(v2["embeddings"]["ubinary"][i],
              json(pipelines::to_ubinary(floats["data"][i]["embedding"].get<std::vector<float>>())));
  }
  const json v1 = post(0, json{{"texts", texts}}.dump());
  EXPECT_EQ(v1["response_type"], "embeddings_floats");
  // Without embedding_types, version 1 gives a plain list, so the index goes directly to the
  // second text's vector.
  EXPECT_EQ(v1["embeddings"][1], floats["data"][1]["embedding"]);
  EXPECT_EQ(v1["meta"]["api_version"]["version"], "1");
  // Two texts but one type: a size of 1 shows an object keyed by type, where a plain list would
  // have 2 entries.
  EXPECT_EQ(post(0, json{{"texts", texts}, {"embedding_types", {"int8"}}}.dump())["embeddings"].size(), 1u);

  // A text past one window: cut at its end by default, refused with truncate NONE.
  std::string long_text;
  // 300 words cannot fit in a window of 126 tokens, so the truncation setting decides the outcome.
  for (int i = 0; i < 300; ++i) long_text += "word ";
  // The cut text still gives a full vector of 32 floats; the request for 8 dimensions further down
  // shortens it to 8.
  EXPECT_EQ(post(1, json{{"texts", {long_text}}}.dump())["embeddings"]["float"][0].size(), 32u);
  EXPECT_EQ(post(1, json{{"texts", {long_text}}, {"truncate", "NONE"}}.dump(), 413)["error"]["code"],
            "context_length_exceeded");
  EXPECT_EQ(post(1, json{{"texts", {"a"}}, {"output_dimension", 8}}.dump())["embeddings"]["float"][0].size(), 8u);
  // START drops tokens from the start: the vector of the text's last 124 tokens (126 less [CLS] and [SEP])
  // alone, here a token per word.
  const std::vector<std::string> cycle = {"plants", "make", "food", "from", "the", "light", "of", "day"};
  std::vector<std::string> words;
  for (std::size_t i = 0; i < 200; ++i) words.push_back(cycle[i % cycle.size()]);
  const auto join = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
    return out;
  };
  // The comparison below counts words as tokens, which holds only if the 200 words give exactly
  // 200 tokens. Should the tokenizer split a word, the test stops here instead of failing on a
  // vector.
  ASSERT_EQ(state_.tokenizer->encode_sequence(join(0), 0, tok::OffsetUnit::Bytes).size(), 200u);
  // 200 - 124 = 76, so this text is words 76 to 199, which fill the window exactly and are not cut
  // themselves.
  const json end_kept = embeddings_of({join(200 - 124)});
  const json start = post(1, json{{"texts", {join(0)}}, {"truncate", "START"}}.dump());
  EXPECT_EQ(start["embeddings"]["float"][0], end_kept["data"][0]["embedding"]);
  // Guards against START being ignored. Word 76 is cycle[76 % 8] = cycle[4], "the", while the text
  // begins with "plants", so the first and last 124 words differ. A shift by a multiple of 8 would
  // make both windows equal.
  EXPECT_NE(start["embeddings"]["float"][0], post(1, json{{"texts", {join(0)}}}.dump())["embeddings"]["float"][0]);
  // Or whole, as /v1/embeddings embeds it with "long_inputs": "mean".
  const json whole = json::parse(
      engine::complete(openai::prepare_embeddings(
                           "application/json", json{{"input", {long_text}}, {"long_inputs", "mean"}}.dump(), false,
                           "bert-tiny", state_.input_names, *state_.tokenizer, state_.session(), state_.model_config))
          .body);
  EXPECT_EQ(post(1, json{{"texts", {long_text}}, {"long_inputs", "mean"}}.dump())["embeddings"]["float"][0],
            whole["data"][0]["embedding"]);
}

TEST_F(Routes, V1EmbeddingsTakesTheSameOutputTypesAsAnOptionOfOurs) {
  const auto embeddings = [&](const json& request) {
    return json::parse(engine::complete(openai::prepare_embeddings("application/json", request.dump(), false,
                                                                   "bert-tiny", state_.input_names, *state_.tokenizer,
                                                                   state_.session(), state_.model_config))
                           .body);
  };
  const std::vector<std::string> texts = {"hello there", "plants"};
  const json floats = embeddings({{"input", texts}});
  // One request carries all four packed types, while encoding_format below takes one at a time.
  const json v2 = post(1, json{{"texts", texts}, {"embedding_types", {"int8", "uint8", "binary", "ubinary"}}}.dump());
  for (const char* type : {"int8", "uint8", "binary", "ubinary"}) {
    const json packed = embeddings({{"input", texts}, {"encoding_format", type}});
    // Packing happens after the model has run, so the token usage must not depend on the format.
    EXPECT_EQ(packed["usage"], floats["usage"]) << type;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The two answers nest differently: by text and then embedding in one, by type and then text
      // in the other.
      EXPECT_EQ(packed["data"][i]["embedding"], v2["embeddings"][type][i]) << type;
    }
  }
}

}  // namespace
}  // namespace tavrin::cohereembed
