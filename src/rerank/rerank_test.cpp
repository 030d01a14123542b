/*
 * Checks reranking at three depths. The parser, the ranking and the JSON writers run on literal
 * input and are compared with literal output. Whole requests then go through rerank() on a loaded
 * cross-encoder, and their scores are compared with what sequenceclassification::infer_pair gives
 * for the same pair, so no model score is written down here. Last, pair_window is compared with
 * the tokenizer's own post_process over a grid of truncation settings. The request tests share one
 * model, while the grid test loads its own tokenizers because it keeps changing their truncation.
 */
#include "src/rerank/rerank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/pipelines/test_models.h"
#include "src/sequenceclassification/sequenceclassification.h"

namespace tavrin::rerank {
namespace {

using nlohmann::json;
using pipelines::testing::load_model;
using pipelines::testing::LoadedModel;

// load_model gets this as the window length, and the left-cut check below computes with it. The
// 413 test spells the same number out in its expected message ("at most 126 per pair"), so the two
// have to change together.
constexpr std::size_t kWindow = 126;  // the cross-encoder's max_position_embeddings 128 - 2

// Refusals come first as a table, then the bodies that must parse. A refused row pins the status,
// the member blamed and the code; param stays empty where the body as a whole is at fault, as with
// a wrong content type or broken JSON.
TEST(ParseRequest, BothShapesAndTheirRefusals) {
  struct Case {
    Shape shape;
    std::optional<std::string_view> content_type;
    std::string body;
    unsigned status;
    std::optional<std::string> param;
    std::string code;
  };
  // The loop runs up to and including kMaxTexts, so the body holds kMaxTexts + 1 texts, one more
  // than a request may carry.
  std::string many = "{\"query\":\"q\",\"texts\":[";
  for (std::size_t i = 0; i <= kMaxTexts; ++i) many += i == 0 ? "\"a\"" : ",\"a\"";
  many += "]}";
  const auto T = Shape::Tavrin;
  const auto C = Shape::Cohere;
  // A missing content type goes on to the member checks, but "text/plain" is refused. The list
  // goes by a different name in each shape: "documents" in our shape, or "texts" in cohere's,
  // counts as an unknown member, so the error is that the right one is missing. "Left" and
  // "best_window" are each valid alone and refused together, with the direction blamed.
  const Case cases[] = {
      {T, "text/plain", R"({"query":"q","texts":["a"]})", 400, std::nullopt, "invalid_content_type"},
      {T, "application/json", "query=q", 400, std::nullopt, "invalid_json"},
      {T, "application/json", R"(["q"])", 400, std::nullopt, "invalid_json"},
      {T, std::nullopt, R"({"texts":["a"]})", 400, "query", "missing_required_parameter"},
      {T, std::nullopt, R"({"query":"","texts":["a"]})", 400, "query", "invalid_value"},
      {T, std::nullopt, R"({"query":1,"texts":["a"]})", 400, "query", "invalid_type"},
      {T, std::nullopt, R"({"query":"q"})", 400, "texts", "missing_required_parameter"},
      {T, std::nullopt, R"({"query":"q","documents":["a"]})", 400, "texts", "missing_required_parameter"},
      {T, std::nullopt, R"({"query":"q","texts":"a"})", 400, "texts", "invalid_type"},
      {T, std::nullopt, R"({"query":"q","texts":[{"text":"a"}]})", 400, "texts", "invalid_type"},
      {T, std::nullopt, R"({"query":"q","texts":["a",""]})", 400, "texts", "invalid_value"},
      {T, std::nullopt, R"({"query":"q","texts":["a"],"top_n":0})", 400, "top_n", "invalid_value"},
      {T, std::nullopt, R"({"query":"q","texts":["a"],"top_n":1.5})", 400, "top_n", "invalid_value"},
      {T, std::nullopt, R"({"query":"q","texts":["a"],"return_text":"yes"})", 400, "return_text", "invalid_type"},
      {T, std::nullopt, R"({"query":"q","texts":["a"],"truncate":1})", 400, "truncate", "invalid_type"},
      {T, std::nullopt, many, 413, "texts", "too_many_inputs"},
      {T, std::nullopt, R"({"query":"q","texts":["a"],"truncation_direction":"Up"})", 400, "truncation_direction",
       "invalid_value"},
      {T, std::nullopt, R"({"query":"q","texts":["a"],"truncation_direction":"Left","long_documents":"best_window"})",
       400, "truncation_direction", "invalid_value"},
      {C, std::nullopt, R"({"query":"q","texts":["a"]})", 400, "documents", "missing_required_parameter"},
      {C, std::nullopt, R"({"query":"q","documents":[{"title":"a"}]})", 400, "documents", "missing_required_parameter"},
      {C, std::nullopt, R"({"query":"q","documents":[{"text":3}]})", 400, "documents", "invalid_type"},
      {C, std::nullopt, R"({"query":"q","documents":[5]})", 400, "documents", "invalid_type"},
      {C, std::nullopt, R"({"query":"q","documents":["a"],"model":5})", 400, "model", "invalid_type"},
      {C, std::nullopt, R"({"query":"q","documents":["a"],"max_tokens_per_doc":-1})", 400, "max_tokens_per_doc",
       "invalid_value"},
      {C, std::nullopt, R"({"query":"q","documents":["a"],"return_documents":0})", 400, "return_documents",
       "invalid_type"},
  };
  // Failure messages print 80 characters of the body at most, since one of the bodies carries more
  // than kMaxTexts texts.
  for (const auto& c : cases) {
    const auto parsed = parse_request(c.shape, c.content_type, c.body, false);
    const auto* error = std::get_if<ApiError>(&parsed);
    // get_if gives null when the body was accepted, so this has to stop the test before the lines
    // below read through the pointer.
    ASSERT_NE(error, nullptr) << c.body.substr(0, 80);
    EXPECT_EQ(error->status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(error->param, c.param) << c.body.substr(0, 80);
    EXPECT_EQ(error->code, c.code) << c.body.substr(0, 80);
  }
  // The flag alone decides here: "{}" is tiny and also lacks a query, yet the answer is 413 and
  // not the 400 for a missing member.
  const auto too_large = parse_request(T, std::nullopt, "{}", true);
  EXPECT_EQ(std::get<ApiError>(too_large).status, 413u);

  const auto ours = std::get<RerankRequest>(
      parse_request(T, "application/json",
                    R"({"query":"q","texts":["a","b"],"top_n":1,"return_text":true,"truncate":false})", false));
  EXPECT_EQ(ours.query, "q");
  EXPECT_EQ(ours.texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ours.top_n, 1u);
  EXPECT_TRUE(ours.return_texts);
  EXPECT_FALSE(ours.truncate);
  // No direction in the body stays "none" and does not become Right, so that the tokenizer's own
  // setting can still apply.
  EXPECT_EQ(ours.direction, std::nullopt);
  // The first element names std::pair so that the list's type can be deduced; the braced ones
  // after it convert to that type. Lower-case "left" has to be read like "Left".
  for (const auto& [name, direction] :
       {std::pair{"Left", tok::Direction::Left}, {"left", tok::Direction::Left}, {"Right", tok::Direction::Right}}) {
    const auto read = parse_request(
        T, std::nullopt, json{{"query", "q"}, {"texts", {"a"}}, {"truncation_direction", name}}.dump(), false);
    EXPECT_EQ(std::get<RerankRequest>(read).direction, direction) << name;
  }
  // A cohere document may be a bare string or an object, of which only "text" is kept. "title" and
  // "rank_fields" are passed over without an error, and truncate keeps its default of true because
  // the body does not set it.
  const auto cohere = std::get<RerankRequest>(
      parse_request(C, std::nullopt,
                    R"({"model":"m","query":"q","documents":["a",{"text":"b","title":"t"}],"return_documents":true,)"
                    R"("max_tokens_per_doc":7,"rank_fields":["text"]})",
                    false));
  EXPECT_EQ(cohere.texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cohere.return_texts);
  EXPECT_TRUE(cohere.truncate);
  EXPECT_EQ(cohere.max_tokens_per_doc, 7u);
  // An empty list is a valid request, unlike a missing one, which the table above refuses.
  const auto empty = std::get<RerankRequest>(parse_request(C, std::nullopt, R"({"query":"q","documents":[]})", false));
  EXPECT_TRUE(empty.texts.empty());
}

TEST(Ranking, BestFirstTiesByIndexNaNLastTopN) {
  // The two 0.9 scores tie and keep index order (1, then 3), followed by 0.5 at 4 and 0.2 at 0.
  // NaN compares false with every number, so it needs a rule of its own: it goes last, at index 2.
  const std::vector<float> scores = {0.2f, 0.9f, NAN, 0.9f, 0.5f};
  EXPECT_EQ(ranking(scores, std::nullopt), (std::vector<std::size_t>{1, 3, 4, 0, 2}));
  EXPECT_EQ(ranking(scores, 2), (std::vector<std::size_t>{1, 3}));
  // A top_n above the number of scores keeps them all and is no error.
  EXPECT_EQ(ranking(scores, 99).size(), 5u);
  // Scores are looked up by original index, not by rank: order {1, 0} prints scores[1] = 0.5
  // first. Both values are exact in binary, so the text can be compared literally. Null texts
  // leave the "text" member out.
  EXPECT_EQ(rerank_json({1, 0}, {0.25f, 0.5f}, nullptr), R"([{"index":1,"score":0.5},{"index":0,"score":0.25}])");
  // The quote in the second text has to come out escaped, or the reply would not be valid JSON.
  const std::vector<std::string> texts = {"a", "b\""};
  EXPECT_EQ(cohere_json("x", {1}, {0.25f, 0.5f}, &texts),
            R"({"id":"x","results":[{"index":1,"relevance_score":0.5,"document":{"text":"b\""}}],)"
            R"("meta":{"billed_units":{"search_units":1}}})");
}

// Loads the model once for all the tests of this suite and frees it after the last one. Since they
// share its tokenizer and session, a test that changed either, for example with set_truncation,
// would change the results of those after it.
class Reranking : public testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = new LoadedModel(load_model("cross-encoder", kWindow)); }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  // Sends a body through the whole route with body_too_large off. json::dump() throws on strings
  // that are not UTF-8, so a test that needs such bytes has to call rerank() itself with a
  // handwritten body.
  pipelines::Reply post(Shape shape, const json& body) {
    return rerank(shape, "application/json", body.dump(), false, model_->input_names, *model_->tokenizer,
                  *model_->session);
  }

  // What /cross-encoding answers for the pair: its first window's score.
  float cross_encoding(const std::string& query, const std::string& text) {
    // infer_pair returns one row per window of the pair; row 0 is the first window and its value 0
    // the score. If it returned an error instead, std::get would throw and fail the test.
    auto logits = sequenceclassification::infer_pair(query, text, model_->input_names, *model_->tokenizer,
                                                     *model_->session);
    return std::get<sequenceclassification::Logits>(logits).rows.at(0).at(0);
  }

  static LoadedModel* model_;
};
LoadedModel* Reranking::model_ = nullptr;

// Builds n words joined by single spaces, each numbered by its position modulo 7: words(9, "q") is
// "q0 q1 q2 q3 q4 q5 q6 q0 q1". A shorter run is therefore a prefix of a longer one with the same
// word, which the test of a huge text relies on.
std::string words(std::size_t n, const std::string& word) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word + std::to_string(i % 7);
  return out;
}

TEST_F(Reranking, ScoresAreEachPairsCrossEncodingScoreSorted) {
  const std::string query = "how do plants make food";
  // Short ones batch together; a 90-token one runs alone; a two-window one scores its first window.
  const std::vector<std::string> texts = {
      "Plants make food by photosynthesis.",
      "yes",
      "no no no",
      "The stock market fell today.",
      words(40, "leaf"),
      words(90, "sun"),
      words(300, "root"),
      "yes yes it is photosynthesis",
  };
  const auto reply = post(Shape::Tavrin, {{"query", query}, {"texts", texts}, {"return_text", true}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = json::parse(reply.body);
  ASSERT_EQ(answer.size(), texts.size());
  // Scores are logistic values and cannot exceed 1, so starting at 2 lets the first item pass the
  // descending check.
  float previous = 2.0f;
  for (const auto& item : answer) {
    const auto index = item["index"].get<std::size_t>();
    const auto score = item["score"].get<float>();
    // The reference scores this pair by itself, while the route may have run it padded in a batch
    // with others, hence a small tolerance instead of equality.
    EXPECT_NEAR(score, cross_encoding(query, texts[index]), 1e-6) << index;
    EXPECT_EQ(item["text"], texts[index]);
    EXPECT_LE(score, previous);
    previous = score;
  }

  // All eight texts are sent again, so top_n may only shorten the list: the three results must be
  // the first three of the full answer, with equal scores. Without "return_documents" no text
  // comes back.
  const auto top = json::parse(
      post(Shape::Cohere, {{"model", "any"}, {"query", query}, {"documents", texts}, {"top_n", 3}}).body);
  ASSERT_EQ(top["results"].size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(top["results"][k]["index"], answer[k]["index"]);
    EXPECT_EQ(top["results"][k]["relevance_score"], answer[k]["score"]);
    EXPECT_FALSE(top["results"][k].contains("document"));
  }
  EXPECT_EQ(top["meta"]["billed_units"]["search_units"], 1);
  EXPECT_EQ(top["id"].get<std::string>().size(), 36u);
}

TEST_F(Reranking, LongPairsTruncateOrAre413AndEmptyListsAnswerEmpty) {
  const std::string long_text = words(200, "root");
  // The first text fits and the second does not, so the whole request is refused and the message
  // has to point at texts[1]. The error's param names only the list.
  auto reply = post(Shape::Tavrin, {{"query", "q"}, {"texts", {"short", long_text}}, {"truncate", false}});
  EXPECT_EQ(reply.status, 413u);
  const auto error = json::parse(reply.body)["error"];
  EXPECT_EQ(error["code"], "context_length_exceeded");
  EXPECT_EQ(error["param"], "texts");
  EXPECT_NE(error["message"].get<std::string>().find("texts[1]"), std::string::npos) << error;
  EXPECT_NE(error["message"].get<std::string>().find("at most 126 per pair"), std::string::npos) << error;

  // A text far past the pair window limit still scores its first window.
  const std::string huge = words(40000, "w");
  // The query is long too, so both sides compete for the window. The reference gets 2,000 words
  // instead of 40,000 because infer_pair builds every window of the pair, and the first window is
  // the same for both texts.
  reply = post(Shape::Tavrin, {{"query", words(100, "q")}, {"texts", {huge}}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NEAR(json::parse(reply.body)[0]["score"].get<float>(), cross_encoding(words(100, "q"), words(2000, "w")),
              1e-6);

  // max_tokens_per_doc cuts the text first.
  const auto cut = json::parse(
      post(Shape::Cohere,
           {{"query", "q"}, {"documents", {"the cat sat on the mat all day"}}, {"max_tokens_per_doc", 5}})
          .body);
  // Five tokens are the first five words here, as each of these words is one token.
  EXPECT_NEAR(cut["results"][0]["relevance_score"].get<float>(), cross_encoding("q", "the cat sat on the"), 1e-6);

  // "truncation_direction": "Left" scores the end of a long text, "Right" (the tokenizer's own) its start;
  // the answer without it stays the same bytes.
  std::string ends = words(300, "root");
  for (int i = 0; i < 20; ++i) ends += " the cat sat on the mat all day";  // a token per word
  const json asked = {{"query", "q"}, {"texts", {ends}}};
  const auto plain = post(Shape::Tavrin, asked).body;
  json right = asked;
  right["truncation_direction"] = "Right";
  // Bodies are compared as bytes: asking for the direction the tokenizer already has must change
  // nothing in the reply.
  EXPECT_EQ(post(Shape::Tavrin, right).body, plain);
  json left = asked;
  left["truncation_direction"] = "Left";
  const auto kept = json::parse(post(Shape::Tavrin, left).body)[0]["score"].get<float>();
  // The window holds the text's last 126 - 3 special - 1 (the query) tokens.
  const auto all = model_->tokenizer->encode_sequence(ends, 1, tok::OffsetUnit::Bytes);
  // 126 - 3 - 1 = 122 tokens are kept, so the kept part starts at the token 122 from the end.
  // Offsets were asked for in bytes because substr counts bytes.
  const std::string last = ends.substr(all.offsets[all.size() - (kWindow - 3 - 1)].first);
  EXPECT_EQ(last.find("root"), std::string::npos) << last;  // whole words only, so cut and re-read agree
  EXPECT_NEAR(kept, cross_encoding("q", last), 1e-6);
  // Choosing an end to cut does not permit cutting: with truncate off the long pair is still a
  // 413.
  left["truncate"] = false;
  EXPECT_EQ(post(Shape::Tavrin, left).status, 413u);

  // Each shape keeps its own frame for an empty list: a bare array in ours, an empty "results" in
  // cohere's.
  EXPECT_EQ(post(Shape::Tavrin, {{"query", "q"}, {"texts", json::array()}}).body, "[]");
  EXPECT_EQ(json::parse(post(Shape::Cohere, {{"query", "q"}, {"documents", json::array()}}).body)["results"],
            json::array());
  // Bytes that are not UTF-8 are no JSON text.
  reply = rerank(Shape::Tavrin, "application/json", "{\"query\":\"q\",\"texts\":[\"a\xff\"]}", false,
                 model_->input_names, *model_->tokenizer, *model_->session);
  EXPECT_EQ(reply.status, 400u) << reply.body;
}

// "long_documents": "best_window": each text scores its best window, as the maximum over
// every window of the pair scored alone (/cross-encoding), and names that window's span.
TEST_F(Reranking, BestWindowIsTheMaximumOverEveryWindowAndNamesItsSpan) {
  const std::string query = "how do plants make food";
  // One text fits a single window and others need several. The accented one has characters of two
  // bytes, so spans counted in bytes would come out different.
  const std::vector<std::string> texts = {"Plants make food by photosynthesis.", words(300, "root"),
                                          "caf\u00e9 " + words(200, "l\u00e9af"), words(90, "sun")};
  for (Shape shape : {Shape::Tavrin, Shape::Cohere}) {
    const char* list = shape == Shape::Cohere ? "documents" : "texts";
    const auto reply = post(shape, {{"query", query}, {list, texts}, {"long_documents", "best_window"}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto parsed = json::parse(reply.body);
    // Cohere's shape nests the list under "results", while ours is the list itself. Both arms
    // refer into parsed, so nothing is copied and the reference lives as long as parsed does.
    const auto& results = shape == Shape::Cohere ? parsed["results"] : parsed;
    ASSERT_EQ(results.size(), texts.size());
    for (const auto& item : results) {
      const auto i = item["index"].get<std::size_t>();
      const auto all = std::get<sequenceclassification::Logits>(sequenceclassification::infer_pair(
          query, texts[i], model_->input_names, *model_->tokenizer, *model_->session));
      std::size_t best = 0;
      for (std::size_t w = 1; w < all.rows.size(); ++w) {
        // The strict comparison keeps the earliest window when two score the same, and the span in
        // the reply is expected to follow that choice.
        if (all.rows[w][0] > all.rows[best][0]) best = w;
      }
      const auto score = item[shape == Shape::Cohere ? "relevance_score" : "score"].get<float>();
      EXPECT_NEAR(score, all.rows[best][0], 1e-6) << i;
      const auto pair = all_pair_windows(query, texts[i], *model_->tokenizer);
      // best is an index into the scored rows and is used on spans next, so both lists need the
      // same length and order.
      ASSERT_EQ(pair.windows.size(), all.rows.size()) << i;
      EXPECT_EQ(item["window"]["start"], pair.spans[best].start) << i;
      EXPECT_EQ(item["window"]["end"], pair.spans[best].end) << i;
    }
  }
  // Spans count characters and cover the text from its first to its last one.
  const std::string text = "caf\u00e9 " + words(200, "l\u00e9af");
  const auto pair = all_pair_windows(query, text, *model_->tokenizer);
  // With a single window the loop over neighbouring spans would check nothing.
  ASSERT_GT(pair.spans.size(), 1u);
  std::size_t characters = 0;
  // Counts UTF-8 characters by skipping continuation bytes, those whose top two bits are 10. For
  // "é", bytes C3 A9, C3 masks to C0 and counts while A9 masks to 80 and does not, so "café " is 6
  // bytes but 5 characters.
  for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u ? 1 : 0;
  EXPECT_EQ(pair.spans.front().start, 0u);
  EXPECT_EQ(pair.spans.back().end, characters);
  for (std::size_t w = 1; w < pair.spans.size(); ++w) {
    // Every window has to start further on than the one before it; with the next check, that
    // leaves no gap in the text.
    EXPECT_LT(pair.spans[w - 1].start, pair.spans[w].start);
    EXPECT_LE(pair.spans[w].start, pair.spans[w - 1].end);  // windows meet or overlap
  }
  // Off by default: the first window's score and no "window" member.
  const auto plain = json::parse(post(Shape::Tavrin, {{"query", query}, {"texts", texts}}).body);
  EXPECT_FALSE(plain[0].contains("window"));
}

TEST_F(Reranking, BestWindowRefusals) {
  struct Case {
    Shape shape;
    json body;
    unsigned status;
    std::string param;
  };
  // "best_window" cannot be combined with max_tokens_per_doc, and the latter is blamed. In the
  // last row one text with too many windows refuses the whole request, though the other text is
  // fine. The param follows the shape's own name for the list.
  const std::vector<Case> cases = {
      {Shape::Tavrin, {{"query", "q"}, {"texts", {"a"}}, {"long_documents", "all"}}, 400, "long_documents"},
      {Shape::Tavrin, {{"query", "q"}, {"texts", {"a"}}, {"long_documents", 1}}, 400, "long_documents"},
      {Shape::Cohere,
       {{"query", "q"}, {"documents", {"a"}}, {"long_documents", "best_window"}, {"max_tokens_per_doc", 5}},
       400,
       "max_tokens_per_doc"},
      // Past the pair routes' 1,024 windows.
      {Shape::Tavrin,
       {{"query", "q"}, {"texts", {words(100000, "w")}}, {"long_documents", "best_window"}},
       413,
       "texts"},
      {Shape::Cohere,
       {{"query", "q"}, {"documents", {"ok", words(100000, "w")}}, {"long_documents", "best_window"}},
       413,
       "documents"},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.shape, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
    EXPECT_EQ(json::parse(reply.body)["error"]["param"], c.param) << reply.body.substr(0, 300);
  }
  // The first window of the same text still scores.
  EXPECT_EQ(post(Shape::Tavrin, {{"query", "q"}, {"texts", {words(100000, "w")}}}).status, 200u);
}

// The window built alone from the heads of both sides is the one that building every window
// of the pair gives, refusals and their messages included, under every truncation setting;
// a direction asked for ("truncation_direction") cuts as the tokenizer set to it would.
TEST(PairWindow, IsTheFirstOfAllThePairsWindows) {
  // Two copies are needed because set_truncation changes the tokenizer. The first keeps its own
  // direction and is told the wanted one per call; the second is set to the wanted direction and
  // supplies the expected window.
  auto tokenizer = tok::Tokenizer::from_file("tests/models/cross-encoder/tokenizer.json");
  auto reference = tok::Tokenizer::from_file("tests/models/cross-encoder/tokenizer.json");
  // The special tokens that a pair gets on top of its two texts. They count towards max_length, so
  // a max_length no larger than this leaves no room for text.
  const std::size_t added = tokenizer->added_tokens(true);
  using Dir = tok::Direction;
  // Each entry is the tokenizer's own direction and the one asked for, none meaning "keep your
  // own". The six entries are every combination of the two.
  const std::vector<std::pair<Dir, std::optional<Dir>>> cuts = {{Dir::Right, std::nullopt}, {Dir::Right, Dir::Right},
                                                                {Dir::Right, Dir::Left},    {Dir::Left, std::nullopt},
                                                                {Dir::Left, Dir::Right},    {Dir::Left, Dir::Left}};
  for (auto strategy : {tok::TruncationStrategy::LongestFirst, tok::TruncationStrategy::OnlyFirst,
                        tok::TruncationStrategy::OnlySecond}) {
    for (const auto& [direction, asked] : cuts) {
      // The smallest lengths leave the texts no room beside the special tokens, which exercises
      // the refusals as well as the cuts.
      for (std::size_t max_length : {2u, 3u, 5u, 9u, 16u}) {
        for (std::size_t stride : {0u, 1u, 3u}) {
          tokenizer->set_truncation(tok::TruncationParams{max_length, stride, strategy, direction});
          reference->set_truncation(tok::TruncationParams{max_length, stride, strategy, asked.value_or(direction)});
          for (std::size_t query_words : {1u, 3u, 8u}) {
            for (std::size_t text_words : {1u, 4u, 12u, 40u}) {
              for (std::optional<std::size_t> max_text_tokens :
                   {std::optional<std::size_t>(), std::optional<std::size_t>(2), std::optional<std::size_t>(7)}) {
                const std::string query = words(query_words, "q");
                const std::string text = words(text_words, "t");
                tok::Encoding second = tokenizer->encode_sequence(text, 1, tok::OffsetUnit::Bytes);
                // This cut keeps the text's first tokens even when the window is to be cut from
                // the left. With a limit of 7, a text of 12 tokens is reduced to its first 7, and
                // a Left window then drops from the start of those. The pieces cut off are cleared
                // so that only the kept tokens reach post_process.
                if (max_text_tokens && second.size() > *max_text_tokens) {
                  second.truncate(*max_text_tokens, 0, tok::Direction::Right);
                  second.overflowing.clear();
                }
                const tok::Encoding first = tokenizer->encode_sequence(query, 0, tok::OffsetUnit::Bytes);
                // The pair's length before the window cut but after the max_text_tokens cut; this
                // is the total that the 413 message has to state.
                const std::size_t tokens = first.size() + second.size() + added;
                std::optional<tok::Encoding> want;
                std::string refusal;
                // Some settings cannot be satisfied and make post_process throw. The message is
                // then kept as the expected refusal, and want stays empty.
                try {
                  want = reference->post_process(first, second, true);
                  want->overflowing.clear();
                } catch (const tok::TokenizerError& e) {
                  refusal = e.what();
                }
                for (bool truncate : {true, false}) {
                  // There are 19,440 combinations, and a failing check would not say which one it
                  // was in. In the trace, "asked -1" means no direction was asked for and "cut 0"
                  // means no token limit.
                  SCOPED_TRACE(testing::Message()
                               << "strategy " << static_cast<int>(strategy) << " left "
                               << (direction == tok::Direction::Left) << " asked "
                               << (asked ? static_cast<int>(*asked) : -1) << " max " << max_length << " stride "
                               << stride << " query " << query_words << " text " << text_words << " cut "
                               << max_text_tokens.value_or(0) << " truncate " << truncate);
                  std::variant<tok::Encoding, ApiError> got;
                  try {
                    // encode_query and pair_window have to get the same direction, or the query's
                    // kept tokens would come from the wrong end. Both calls sit inside the try
                    // because either may throw.
                    got = pair_window(encode_query(query, *tokenizer, asked), text, *tokenizer, truncate,
                                      max_text_tokens, "texts[0]", asked);
                  } catch (const tok::TokenizerError& e) {
                    // A refusal has to carry the reference's own words. The opposite case, where
                    // only the reference refuses, is caught by the check on want below.
                    EXPECT_EQ(e.what(), refusal);
                    continue;
                  }
                  // Without truncate an overlong pair is a 413, but only when the window has room
                  // for text at all; otherwise the outcome must match the reference, as with
                  // truncate on. For example, 2 + 4 tokens with 3 special ones make 9, which is
                  // over a max_length of 5, and the message must contain "make 9 tokens (2 + 4".
                  if (!truncate && max_length > added && tokens > max_length) {
                    ASSERT_TRUE(std::holds_alternative<ApiError>(got));
                    const std::string counts = "make " + std::to_string(tokens) + " tokens (" +
                                               std::to_string(first.size()) + " + " + std::to_string(second.size());
                    EXPECT_NE(std::get<ApiError>(got).message.find(counts), std::string::npos);
                    continue;
                  }
                  ASSERT_TRUE(want) << refusal;
                  ASSERT_TRUE(std::holds_alternative<tok::Encoding>(got));
                  const auto& window = std::get<tok::Encoding>(got);
                  // Equal ids alone would not do: type_ids tell the query from the text, and
                  // offsets and words tie each token to its place in the source.
                  EXPECT_EQ(window.ids, want->ids);
                  EXPECT_EQ(window.type_ids, want->type_ids);
                  EXPECT_EQ(window.tokens, want->tokens);
                  EXPECT_EQ(window.offsets, want->offsets);
                  EXPECT_EQ(window.attention_mask, want->attention_mask);
                  EXPECT_EQ(window.words, want->words);
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::rerank
