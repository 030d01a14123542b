// The Hub's embedding-server API against our own routes over the same models:
// the same windows, the same values, and errors in its own shape.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/lib/model_config.h"
#include "src/main/pipeline_table.h"
#include "src/main/routes.h"
#include "src/pipelines/test_models.h"
#include "src/tokenizeroute/tokenizeroute.h"

namespace tavrin {
namespace {

using json = nlohmann::json;

// Builds by hand the AppState that make_router takes: tokenizer, one session, input names and
// model config of a test model. `window` goes to load_model and decides which inputs count as too
// long. The tests that post kLong pass 30, so that its 40 words don't fit, while the short texts
// do.
std::shared_ptr<AppState> state_of(const std::string& model, std::size_t window) {
  const auto dir = pipelines::testing::model_dir(model);
  ModelConfig config = config_from_file((dir / "config.json").string());
  auto loaded = pipelines::testing::load_model(model, window);
  auto state = std::make_shared<AppState>();
  state->tokenizer = loaded.tokenizer;
  state->sessions.push_back(std::move(loaded.session));
  state->input_names = loaded.input_names;
  state->model_config = std::move(config);
  // Roomy enough that answers full of vectors pass. The test of the limit overwrites it with 200
  // before it builds its router.
  state->tavrin_config.max_answer_bytes = 10'000'000;
  return state;
}

// Path and target are the same string, so these requests carry no query. The content type is a
// parameter because one error case posts a JSON body as text/plain.
http::Request request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& type = "application/json") {
  http::Request r;
  r.method = method;
  r.target = r.path = path;
  r.version = "HTTP/1.1";
  r.headers = {{"Content-Type", type}};
  r.body = body;
  return r;
}

// Posts `body` and returns the parsed answer. EXPECT is used because gtest's ASSERT macros need a
// function returning void. After a failure the result is a null json, so a chained ["data"] or [0]
// on it gives null again and the test goes on with the failure already recorded, its body printed.
json ok(const Router& router, const std::string& path, const json& body) {
  const auto answer = router.dispatch(request("POST", path, body.dump()));
  EXPECT_EQ(answer.status, 200u) << path << " " << body.dump() << ": " << answer.body;
  return answer.status == 200u ? json::parse(answer.body) : json();
}

// Compares two arrays of numbers element by element, with an absolute tolerance of 1e-6. The size
// check guards the indexing of `want`; being an ASSERT in a helper, it leaves only this function,
// and the calling test continues. `at` tells the calls apart in the failure message.
void expect_near(const json& got, const json& want, const std::string& at) {
  ASSERT_EQ(got.size(), want.size()) << at;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].get<double>(), want[i].get<double>(), 1e-6) << at << "[" << i << "]";
  }
}

// Forty different words, "word0 word1 ... word39 ", which come to at least 40 tokens against a
// window of 30. The words must differ: with one word repeated, the first and the last window would
// hold the same tokens and Left could not be told from Right.
const std::string kLong = [] {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}();

// /v1/embeddings serves as the reference throughout: each /embed option is posted beside the
// equivalent body there and the vectors are compared. The answers differ in shape, a bare list of
// vectors here against objects with an "embedding" member under "data".
TEST(Tei, EmbedIsTheEmbeddingsJobWithItsOwnOptions) {
  const auto state = state_of("bert-tiny", 30);
  const Router router = make_router(state);
  const json texts = {"hello there", "a second, longer text to embed"};
  const json want = ok(router, "/v1/embeddings", {{"input", texts}})["data"];
  const json list = ok(router, "/embed", {{"inputs", texts}});
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) expect_near(list[i], want[i]["embedding"], "list " + std::to_string(i));
  // A single string still answers a list of one vector; the trailing-slash twin too.
  const json one = ok(router, "/embed/", {{"inputs", "hello there"}});
  ASSERT_EQ(one.size(), 1u);
  expect_near(one[0], want[0]["embedding"], "one");

  // normalize false: the pooled vector as it is, whose direction is the same.
  const json raw = ok(router, "/embed", {{"inputs", "hello there"}, {"normalize", false}})[0];
  double norm = 0;
  for (const auto& x : raw) norm += x.get<double>() * x.get<double>();
  norm = std::sqrt(norm);
  // Needed for the comparison below to mean something: if normalize were ignored, the vector would
  // already have length 1, and dividing by its norm would still match the reference.
  EXPECT_GT(std::abs(norm - 1.0), 1e-3);
  json scaled = json::array();
  for (const auto& x : raw) scaled.push_back(x.get<double>() / norm);
  expect_near(scaled, want[0]["embedding"], "normalize false");

  // dimensions and the task protocol's "parameters" read as /v1/embeddings' dimensions.
  const json cut = ok(router, "/v1/embeddings", {{"input", "hello there"}, {"dimensions", 8}})["data"][0]["embedding"];
  expect_near(ok(router, "/embed", {{"inputs", "hello there"}, {"dimensions", 8}})[0], cut, "dimensions");
  expect_near(ok(router, "/embed", {{"inputs", "hello there"}, {"parameters", {{"dimensions", 8}}}})[0], cut,
              "parameters");

  // Truncation: Right is /v1/embeddings' truncate, Left keeps the end instead.
  const json right = ok(router, "/embed", {{"inputs", kLong}, {"truncate", true}})[0];
  expect_near(right, ok(router, "/v1/embeddings", {{"input", kLong}, {"truncate", true}})["data"][0]["embedding"],
              "right");
  // Right keeps the words from word0 on, Left those up to word39, so the two vectors must differ.
  // This is the one check here without a reference, as it only shows that the direction has an
  // effect.
  const json left = ok(router, "/embed", {{"inputs", kLong}, {"truncate", true}, {"truncation_direction", "Left"}})[0];
  EXPECT_NE(left, right);
}

// The batch mixes a text of several windows with one that fits in a single window, so the averaged
// vectors must also come back under the right input: got[0] for kLong, got[1] for the short text.
TEST(Tei, EmbedLongInputsMeanIsV1EmbeddingsMean) {
  const auto state = state_of("bert-tiny", 30);
  const Router router = make_router(state);
  const json texts = {kLong, "hello there"};
  const json want = ok(router, "/v1/embeddings", {{"input", texts}, {"long_inputs", "mean"}})["data"];
  const json got = ok(router, "/embed", {{"inputs", texts}, {"long_inputs", "mean"}});
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) expect_near(got[i], want[i]["embedding"], "mean " + std::to_string(i));
  // Under "parameters" too, and cut to `dimensions` after the mean, as /v1/embeddings cuts it.
  const json cut = ok(router, "/v1/embeddings", {{"input", kLong}, {"long_inputs", "mean"}, {"dimensions", 8}});
  expect_near(ok(router, "/embed",
                 {{"inputs", kLong}, {"parameters", {{"long_inputs", "mean"}, {"dimensions", 8}}}})[0],
              cut["data"][0]["embedding"], "dimensions");
  // normalize false: the windows' pooled vectors averaged as they are, not scaled.
  const json raw = ok(router, "/embed", {{"inputs", kLong}, {"long_inputs", "mean"}, {"normalize", false}})[0];
  double norm = 0;
  for (const auto& x : raw) norm += x.get<double>() * x.get<double>();
  // An average scaled to unit length would give a norm of 1 here, so the distance from 1 shows
  // that no scaling took place.
  EXPECT_GT(std::abs(std::sqrt(norm) - 1.0), 1e-3);

  // 30000 words of five characters each, 150000 in all, posted below as a single input. It has to
  // be long enough to pass the limit of 1024 that the refusal names.
  std::string huge;
  for (int i = 0; i < 30000; ++i) huge += "word ";
  // Two bodies that are well-formed JSON but can't be honoured: a value of long_inputs that isn't
  // known, and "mean" together with truncate, which would drop the very windows the mean is taken
  // over. Both are the caller's mistake, 422, unlike the input that is merely too large, 413,
  // further down.
  for (const auto& body : {json{{"inputs", kLong}, {"long_inputs", "all"}},
                           json{{"inputs", kLong}, {"long_inputs", "mean"}, {"truncate", true}}}) {
    const auto answer = router.dispatch(request("POST", "/embed", body.dump()));
    EXPECT_EQ(answer.status, 422u) << body.dump();
    EXPECT_EQ(json::parse(answer.body)["error_type"], "Validation");
  }
  const auto windows = router.dispatch(
      request("POST", "/embed", json{{"inputs", huge}, {"long_inputs", "mean"}}.dump()));
  EXPECT_EQ(windows.status, 413u);
  EXPECT_NE(windows.body.find("at most 1024"), std::string::npos) << windows.body;
}

// A limit of 200 bytes is passed by even a short text's vector or token list. The refusal has to
// take the shape of the API whose body was posted, which matters for /tokenize, as it serves two
// of them.
TEST(Tei, AnswersOverTheLimitAreRefusedInTheServersShape) {
  const auto state = state_of("bert-tiny", 30);
  state->tavrin_config.max_answer_bytes = 200;
  const Router router = make_router(state);
  // Only the first element spells out its type, which fixes the type of the list; the other braced
  // elements are converted to the same pair.
  for (const auto& [path, body] : {std::pair<std::string, json>{"/embed", {{"inputs", "hello there"}}},
                                   {"/embed_all", {{"inputs", "hello there"}}},
                                   {"/tokenize", {{"inputs", {"hello there", "and more"}}}}}) {
    const auto answer = router.dispatch(request("POST", path, body.dump()));
    EXPECT_EQ(answer.status, 413u) << path;
    const json error = json::parse(answer.body);
    EXPECT_EQ(error["error_type"], "Validation") << path << ": " << answer.body;
    // The message must name the option, so that whoever reads the refusal knows which setting to
    // raise.
    EXPECT_NE(error["error"].get<std::string>().find("--max-answer-bytes"), std::string::npos) << answer.body;
  }
  // Our own /tokenize body keeps its own shape.
  const auto ours = router.dispatch(request("POST", "/tokenize", json{{"texts", {"hello there", "and more"}}}.dump()));
  EXPECT_EQ(ours.status, 413u);
  // In this shape "error" is an object with a "code", where the answers above have a plain string
  // with "error_type" beside it.
  EXPECT_EQ(json::parse(ours.body)["error"]["code"], "answer_too_large");
}

// The answer nests as input, token, coordinate: tokens[0][0] is the first token's vector of the
// first text. The token count is checked against /tokenize, and the values by pooling them here
// and comparing with /embed.
TEST(Tei, EmbedAllIsEveryTokenOfTheWindow) {
  const auto state = state_of("bert-tiny", 30);
  const Router router = make_router(state);
  const json tokens = ok(router, "/embed_all", {{"inputs", {"hello there", "one more text"}}});
  ASSERT_EQ(tokens.size(), 2u);
  const json counted = ok(router, "/tokenize", {{"text", "hello there"}});
  EXPECT_EQ(tokens[0].size(), counted["tokens"].size());
  // bert-tiny pools by mean: the mean of the token vectors, at unit length, is /embed's.
  const std::size_t hidden = tokens[0][0].size();
  std::vector<double> mean(hidden, 0.0);
  for (const auto& t : tokens[0]) {
    // Each token adds its share at once, so `mean` is complete when the loop ends. With four
    // tokens, for instance, each coordinate gets a quarter of every token's value.
    for (std::size_t i = 0; i < hidden; ++i) mean[i] += t[i].get<double>() / static_cast<double>(tokens[0].size());
  }
  // Holds the sum of squares; the root is taken in the division below.
  double norm = 0;
  for (double x : mean) norm += x * x;
  json unit = json::array();
  for (double x : mean) unit.push_back(x / std::sqrt(norm));
  expect_near(unit, ok(router, "/embed", {{"inputs", "hello there"}})[0], "mean of tokens");
}

// /text-classification lists its values by class id, /predict by score, so the two are matched
// through the label's name. `labels` must therefore stay in the order of the model's ids: negative
// 0, neutral 1, positive 2.
TEST(Tei, PredictScoresLabelsBestFirst) {
  const auto state = state_of("sequence-classification", 126);
  const Router router = make_router(state);
  const json ours = ok(router, "/text-classification", {{"text", "what a great day"}})["logits"][0];
  const json got = ok(router, "/predict", {{"inputs", "what a great day"}});
  ASSERT_EQ(got.size(), 3u);
  const std::vector<std::string> labels = {"negative", "neutral", "positive"};
  for (std::size_t n = 0; n < got.size(); ++n) {
    const auto at = std::find(labels.begin(), labels.end(), got[n]["label"].get<std::string>());
    ASSERT_NE(at, labels.end()) << got.dump();
    // The values under "logits" are expected to equal the scores, so they are probabilities
    // already; the unscaled numbers come only with raw_scores, below.
    EXPECT_NEAR(got[n]["score"].get<double>(), ours[static_cast<std::size_t>(at - labels.begin())].get<double>(), 1e-6);
    if (n > 0) {
      EXPECT_GE(got[n - 1]["score"].get<double>(), got[n]["score"].get<double>());
    }
  }
  // raw_scores: the logits, whose softmax the scores are.
  const json raw = ok(router, "/predict", {{"inputs", "what a great day"}, {"raw_scores", true}});
  double sum = 0;
  // The softmax of the first entry, exp(r0) / sum of exp(ri), rewritten as 1 / sum of exp(ri -
  // r0). For raw scores 2, 1 and 0 the sum is 1 + 0.368 + 0.135 = 1.503 and the result 0.665. It
  // is compared with got[0], so raw scores must come in the same order as the scores.
  for (const auto& s : raw) sum += std::exp(s["score"].get<double>() - raw[0]["score"].get<double>());
  EXPECT_NEAR(1.0 / sum, got[0]["score"].get<double>(), 1e-6);
  // A list answers a list; the task protocol's top_k keeps the best.
  const json batch = ok(router, "/predict", {{"inputs", {"what a great day", "a bad one", "and so on"}}});
  // Three texts rather than two, because a flat list of two strings can be read as one pair, as
  // the cross-encoder test below posts it.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], got);
  const json best = ok(router, "/predict", {{"inputs", "what a great day"}, {"parameters", {{"top_k", 1}}}});
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0], got[0]);
}

// A flat list of two strings is one pair and answers one list of scores; a list of such lists is a
// batch and answers one list per pair. That is why pairs[0] is compared with the whole of `pair`,
// not with its first entry.
TEST(Tei, PredictOnPairsIsTheCrossEncodersScore) {
  const auto state = state_of("cross-encoder", 126);
  const Router router = make_router(state);
  const json ours = ok(router, "/cross-encoding", {{"text", "what is it"}, {"document", "it is a test"}})["logits"][0];
  const json pair = ok(router, "/predict", {{"inputs", json::array({"what is it", "it is a test"})}});
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_NEAR(pair[0]["score"].get<double>(), ours[0].get<double>(), 1e-6);
  // json::array is spelled out because nlohmann reads a braced list whose elements are all
  // two-element lists starting with a string as an object, which would turn the pairs into keys
  // and values.
  const json pairs = ok(
      router, "/predict",
      {{"inputs", json::array({json::array({"what is it", "it is a test"}), json::array({"what is it", "other"})})}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], pair);
}

// The sigmoid of each raw score must give the score of the default answer: 0 becomes 0.5, and 2
// becomes 0.881. As the sigmoid is increasing, ranking by either number gives the same order, so
// the entries can be compared position by position.
TEST(Tei, RerankRawScoresAreTheLogitsOfItsScores) {
  const auto state = state_of("cross-encoder", 126);
  const Router router = make_router(state);
  const json body = {{"query", "what is it"}, {"texts", {"it is a test", "other", "a third text"}}};
  const json scores = ok(router, "/rerank", body);
  json raw_body = body;
  raw_body["raw_scores"] = true;
  const json raw = ok(router, "/rerank", raw_body);
  ASSERT_EQ(raw.size(), scores.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(raw[i]["index"], scores[i]["index"]);  // the same order
    EXPECT_NEAR(1.0 / (1.0 + std::exp(-raw[i]["score"].get<double>())), scores[i]["score"].get<double>(), 1e-6);
  }
  // A wrong type answers 400 on /rerank, where /embed answers 422 for a normalize of "yes".
  raw_body["raw_scores"] = "yes";
  EXPECT_EQ(router.dispatch(request("POST", "/rerank", raw_body.dump())).status, 400u);
}

// The statuses fall into groups: 400 for a wrong content type, broken JSON, bytes that aren't
// UTF-8 or too many dimensions; 422 for readable JSON with a missing or unusable member; 413 for a
// text over the window without truncate. An empty list has an error_type of its own, "Empty".
TEST(Tei, ErrorsAnswerInTheServersShape) {
  const auto state = state_of("bert-tiny", 30);
  const Router router = make_router(state);
  // The cases below are filled in by position, so the order of these members matters.
  struct Case {
    std::string path, body, type;
    unsigned status;
    std::string error_type;
  };
  const std::vector<Case> cases = {
      {"/embed", R"({})", "application/json", 422, "Validation"},
      {"/embed", R"({"inputs":3})", "application/json", 422, "Validation"},
      {"/embed", R"({"inputs":[]})", "application/json", 422, "Empty"},
      {"/embed", R"({"inputs":["a",2]})", "application/json", 422, "Validation"},
      {"/embed", R"({"inputs":"a","truncation_direction":"Up"})", "application/json", 422, "Validation"},
      {"/embed", R"({"inputs":"a","normalize":"yes"})", "application/json", 422, "Validation"},
      {"/embed", R"({"inputs":"a","prompt_name":"nope"})", "application/json", 422, "Validation"},
      {"/embed", R"({"inputs":"a","dimensions":100000})", "application/json", 400, "Validation"},
      {"/embed", R"({"inputs":"a"})", "text/plain", 400, "Validation"},
      {"/embed", "{not json", "application/json", 400, "Validation"},
      {"/embed", json({{"inputs", kLong}}).dump(), "application/json", 413, "Validation"},
      {"/embed_all", json({{"inputs", kLong}}).dump(), "application/json", 413, "Validation"},
      {"/embed", "{\"inputs\":\"\xff\"}", "application/json", 400, "Validation"},
      {"/predict", R"({"inputs":{"a":1}})", "application/json", 422, "Validation"},
      {"/predict", R"({"inputs":"a","parameters":{"function_to_apply":"max"}})", "application/json", 422, "Validation"},
      // bert-tiny has no classifier head: the model's fault, after the run.
      {"/predict", R"({"inputs":"a"})", "application/json", 500, "Backend"},
  };
  for (const auto& c : cases) {
    const auto answer = router.dispatch(request("POST", c.path, c.body, c.type));
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << ": " << answer.body;
    // With exceptions turned off, a body that isn't JSON parses to a discarded value, which is no
    // object; the check below then prints the body instead of the test ending in a throw.
    const json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_TRUE(body["error"].is_string()) << answer.body;
    EXPECT_EQ(body["error_type"], c.error_type) << c.body << ": " << answer.body;
  }
}

// Both APIs share the paths /tokenize and /decode, and the members of the body decide which one
// answers. "texts" gives objects with a "tokens" member, "inputs" the bare token lists, with the
// same tokens inside.
TEST(Tei, TokenizeAndDecodeTakeThisApisBodiesAndLeaveOursAsTheyWere) {
  const auto state = state_of("bert-tiny", 30);
  const Router router = make_router(state);
  const json ours = ok(router, "/tokenize", {{"texts", {"hello there", "you"}}, {"add_special_tokens", false}});
  const json got = ok(router, "/tokenize", {{"inputs", {"hello there", "you"}}, {"add_special_tokens", false}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ours[0]["tokens"]);
  EXPECT_EQ(got[1], ours[1]["tokens"]);
  EXPECT_EQ(ok(router, "/tokenize", {{"inputs", "hello there"}})[0],
            ok(router, "/tokenize", {{"text", "hello there"}})["tokens"]);
  // Our own bodies, a text that mentions "inputs" included, answer byte for byte as tokenizeroute's.
  for (const std::string body : {R"({"text":"the \"inputs\": here"})", R"({"ids":[101,7592,102]})"}) {
    // Only the second body contains "ids", so the search picks the path each one belongs to.
    const std::string path = body.find("ids") != std::string::npos ? "/decode" : "/tokenize";
    // The expected answer comes from calling tokenizeroute directly, past the router, so any
    // change made to these bodies or answers on the way would show.
    const auto want = path == "/decode" ? tokenizeroute::decode("application/json", body, false, *state->tokenizer)
                                        : tokenizeroute::tokenize("application/json", body, false, *state->tokenizer);
    EXPECT_EQ(router.dispatch(request("POST", path, body)).body, want.body) << body;
  }
  const json ids = ok(router, "/tokenize", {{"inputs", "hello there"}})[0];
  json list = json::array();
  for (const auto& token : ids) list.push_back(token["id"]);
  // The ids make the round trip back to the text. skip_special_tokens leaves out the special
  // tokens that /tokenize may have put around it, and posting the list twice shows that each list
  // gets its own text.
  const json texts = ok(router, "/decode", {{"ids", json::array({list, list})}, {"skip_special_tokens", true}});
  EXPECT_EQ(texts, json::array({"hello there", "hello there"}));
  const auto unknown = router.dispatch(request("POST", "/decode", R"({"ids":[[999999999]]})"));
  EXPECT_EQ(unknown.status, 422u);
  EXPECT_EQ(json::parse(unknown.body)["error_type"], "Validation");
}

// /health answers with the status alone and an empty body, so only /info is parsed.
TEST(Tei, InfoAndHealth) {
  const auto state = state_of("sequence-classification", 126);
  const Router router = make_router(state);
  const auto health = router.dispatch(request("GET", "/health"));
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "");
  const auto info = router.dispatch(request("GET", "/info"));
  ASSERT_EQ(info.status, 200u);
  const json body = json::parse(info.body);
  EXPECT_EQ(body["model_id"], "tavrin-test/sequence-classification");
  // The class id is looked up as the string "2", since the keys of a JSON object are strings.
  EXPECT_EQ(body["model_type"]["classifier"]["id2label"]["2"], "positive");
  // The same 126 that was passed to state_of: the length reported is the window the model was
  // loaded with.
  EXPECT_EQ(body["max_input_length"], 126);
  EXPECT_TRUE(body["version"].is_string());
}

}  // namespace
}  // namespace tavrin
