/*
 * Pins down the question answering code from its pure helpers up to whole replies. Table tests
 * cover best_index and answer_span; then infer and timed_inference run against small test models
 * whose scores are fixed per token, so answers, indices and scores can be compared exactly.
 * Expected scores are products of the best start and best end value. EditedTokenizer supplies
 * changed tokenizer files where a test needs a longer truncation or an extra token. The session
 * mutex is locked by hand in places to show when the code does and does not hold it.
 */
#include "src/questionanswering/questionanswering.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/pipelines/test_models.h"
#include "src/questionanswering/page.h"
#include "src/tok/tokenize.h"

namespace tavrin::questionanswering {
namespace {

using pipelines::testing::load_model;

// A comparison with NaN is false, so a scan that looks for a strictly greater value passes over
// it; the cases below place it before, after and without a usable value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The second case holds -1 itself, which is not above the starting value of -1, so the result
// stays at index 0 by default and not because index 0 was chosen.
TEST(BestIndex, FirstStrictMaximumAboveMinusOne) {
  struct Case {
    std::vector<float> values;
    std::size_t index;
    float value;
  };
  const std::vector<Case> cases = {
      {{0, 4.0f, 1, 4.0f}, 1, 4.0f},
      {{-3, -1, -2}, 0, -1.0f},
      {{kNaN, -0.5f, kNaN}, 1, -0.5f},
      {{kNaN}, 0, -1.0f},
      {{}, 0, -1.0f},
  };
  for (const auto& c : cases) {
    // The shape is one row of n values, so the column number is also the flat index the cases
    // expect.
    const ort::ArrayView<const float> view(c.values.data(), {1, c.values.size()});
    const auto best = best_index(view);
    EXPECT_EQ(best.index, c.index);
    EXPECT_EQ(best.value, c.value);
  }
  // Scores 4.0 and 3.5 give 14.0; a start of 2.0 with no end above -1 gives end 0 and -2.0.
  EXPECT_EQ(best_index(ort::ArrayView<const float>(cases[0].values.data(), {4})).value * 3.5f, 14.0f);
  EXPECT_EQ(2.0f * best_index(ort::ArrayView<const float>(cases[1].values.data(), {3})).value, -2.0f);

  // A strided (transposed) view is read in row-major order of its own shape.
  const std::vector<float> data = {0, 1, 2, 3, 9, 5};
  // With strides 1 and 3, element (row, column) is data[row + 3 * column]. Read row by row that
  // gives 0 3 1 9 2 5, so 9 is found at index 3, although it lies at index 4 in memory.
  const ort::ArrayView<const float> transposed(data.data(), {3, 2}, {1, 3});  // rows (0,3) (1,9) (2,5)
  EXPECT_EQ(best_index(transposed).index, 3u);
}

// The end is limited first and compared afterwards: 12..15 of 10 tokens becomes end 9, which lies
// before start 12, so the span is empty even though the requested end was not before the start.
// With zero tokens there is no last token; the end stays 0 and the span is empty.
TEST(AnswerSpan, EndBeforeStartIsEmptyAndEndIsLimitedToTheLastToken) {
  struct Case {
    std::size_t start, end, count;
    std::size_t want_start, want_end;
    bool empty;
  };
  const std::vector<Case> cases = {
      {2, 4, 10, 2, 4, false},  {0, 0, 1, 0, 0, false},   {7, 6, 10, 7, 6, true},    {5, 3, 10, 5, 3, true},
      {2, 10, 10, 2, 9, false}, {2, 99, 10, 2, 9, false}, {12, 15, 10, 12, 9, true}, {0, 0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto span = answer_span(c.start, c.end, c.count);
    EXPECT_EQ(span.start, c.want_start) << c.start << ".." << c.end << " of " << c.count;
    EXPECT_EQ(span.end, c.want_end) << c.start << ".." << c.end << " of " << c.count;
    EXPECT_EQ(span.empty, c.empty) << c.start << ".." << c.end << " of " << c.count;
  }
}

struct Case {
  const char* question;
  const char* context;
  const char* answer;
  std::uint64_t start, end;
  float score;
};

// start scores: paris 8, grace 7; end scores: paris 9, hopper 6; every other token 0.
TEST(QuestionAnswering, IndependentBestStartAndEnd) {
  // Start and end are chosen separately and the score is their product: "grace hopper" gives 7 * 6
  // = 42, while "paris" wins both scans and gives 8 * 9 = 72. Because neither choice looks at the
  // other, "hopper a grace" has its start at 5 and its end at 3; the indices and the score are
  // still reported, with an empty answer.
  auto m = load_model("question-answering-fixed", 62);
  const std::vector<Case> cases = {
      // [CLS] who wrote code ? [SEP] grace hopper wrote code [SEP]
      {"who wrote code?", "grace hopper wrote code", "grace hopper", 6, 7, 42.0f},
      {"where?", "grace hopper lived in paris", "paris", 8, 8, 72.0f},
      // Every value is 0: the first token wins both scans, special tokens kept.
      {"who?", "nobody here", "[CLS]", 0, 0, 0.0f},
      // [CLS] q [SEP] a b c hopper grace [SEP]: end exactly one below start.
      {"q", "a b c hopper grace", "", 7, 6, 42.0f},
      // End further below start.
      {"q", "hopper a grace", "", 5, 3, 42.0f},
      // The span crosses the separator, which is kept.
      {"grace?", "hopper", "grace? [SEP] hopper", 1, 4, 42.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    auto outcome = infer(c.question, c.context, m.input_names, *m.tokenizer, 64, *m.session);
    // The streamed message is evaluated only when the assertion fails, which is when the variant
    // holds the error; std::get would throw otherwise.
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome)) << std::get<InferenceError>(outcome).message;
    const auto& a = std::get<Answer>(outcome);
    EXPECT_EQ(a.answer, c.answer);
    EXPECT_EQ(a.start_idx, c.start);
    EXPECT_EQ(a.end_idx, c.end);
    EXPECT_EQ(a.score, c.score);
  }
}

TEST(QuestionAnswering, AnswersJsonAndTheDemoPage) {
  auto m = load_model("question-answering-fixed", 62);
  const std::optional<std::string> none;
  const std::optional<std::string> empty{""};
  const std::optional<std::string> text{"grace hopper"};
  // Missing and empty are tried on both sides, since each must lead to the page without a run of
  // the model.
  for (const auto& [q, c] :
       {std::pair{none, text}, std::pair{text, none}, std::pair{empty, text}, std::pair{text, empty}}) {
    const auto reply = timed_inference(q, c, m.input_names, *m.tokenizer, 64, *m.session);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_EQ(reply.body, demo_page());
  }
  const auto reply = timed_inference("who?", "grace hopper wrote code", m.input_names, *m.tokenizer, 64, *m.session);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  // "took" is elapsed time and differs between runs. It sorts last among the keys, so cutting the
  // body there leaves the fixed part to compare.
  EXPECT_EQ(reply.body.substr(0, reply.body.find("\"took\"")),
            R"({"answer":"grace hopper","context":"grace hopper wrote code","end_idx":5,"question":"who?",)"
            R"("score":42.0,"start_idx":4,)");
}

// A changed copy of the fixed model's tokenizer.json in a folder of its own.
class EditedTokenizer {
 public:
  template <class Edit>
  explicit EditedTokenizer(Edit edit) {
    // The object's address and a clock reading together keep two instances, also in test processes
    // running at once, from sharing a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrin-qa-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    std::ifstream in(pipelines::testing::model_dir("question-answering-fixed") / "tokenizer.json");
    auto json = nlohmann::json::parse(in);
    edit(json);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before get_tokenizer reads it on the next line.
    std::ofstream(dir_ / "tokenizer.json") << json.dump();
    tokenizer = tok::get_tokenizer((dir_ / "tokenizer.json").string(), 62, std::nullopt);
  }
  // The destructor deletes the folder, so a copy would remove it while the other object still
  // refers to it.
  EditedTokenizer(const EditedTokenizer&) = delete;
  EditedTokenizer& operator=(const EditedTokenizer&) = delete;
  ~EditedTokenizer() { std::filesystem::remove_all(dir_); }

  std::shared_ptr<const tok::Tokenizer> tokenizer;

 private:
  std::filesystem::path dir_;
};

// "q" plus `words` context words plus three special tokens.
std::string context_of(std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) out += "a ";
  return out;
}

TEST(QuestionAnswering, TheLimitItselfPassesOneMoreIsRefusedWithoutTheLock) {
  auto m = load_model("question-answering-fixed", 62);
  // A declared truncation far beyond 512 lets the whole pair reach the length check.
  const EditedTokenizer edited([](nlohmann::json& j) {
    j["truncation"] = {{"max_length", 100000}, {"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Right"}};
  });
  const auto& tokenizer = *edited.tokenizer;

  // 508 context words, one question word and three special tokens make exactly 512. None of them
  // carries a score, so the first token is the answer.
  auto outcome = infer("q", context_of(508), m.input_names, tokenizer, 512, *m.session);
  ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
  EXPECT_EQ(std::get<Answer>(outcome).answer, "[CLS]");

  // The length check runs before the lock: a held lock does not block the refusal.
  ASSERT_TRUE(m.session->mutex.try_lock());
  // One word more makes 513 tokens. The mutex is held by this very thread, so a call that tried to
  // take it could not return normally.
  outcome = infer("q", context_of(509), m.input_names, tokenizer, 512, *m.session);
  // Unlocked before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the mutex held.
  m.session->mutex.unlock();
  ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
  const auto& refused = std::get<Answer>(outcome);
  EXPECT_EQ(refused.answer, "TOO_LONG");
  EXPECT_EQ(refused.start_idx, 0u);
  EXPECT_EQ(refused.end_idx, 0u);
  EXPECT_EQ(refused.score, 0.0f);

  const auto reply = timed_inference("q", context_of(509), m.input_names, tokenizer, 512, *m.session);
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.content_type, "");
  EXPECT_EQ(reply.body, "Sorry! The request is too long.  The model does not support text with more than 512 tokens!");
  EXPECT_EQ(timed_inference("q", context_of(508), m.input_names, tokenizer, 512, *m.session).status, 200u);
}

TEST(QuestionAnswering, ADecodedTooLongIsRefusedToo) {
  auto m = load_model("question-answering-fixed", 62);
  // paris (3000) decodes as TOO_LONG: added tokens win when ids are turned back into text.
  const EditedTokenizer edited([](nlohmann::json& j) {
    j["added_tokens"].push_back({{"id", 3000},
                                 {"content", "TOO_LONG"},
                                 {"single_word", false},
                                 {"lstrip", false},
                                 {"rstrip", false},
                                 {"normalized", false},
                                 {"special", false}});
  });
  // This pair has seven tokens, far below 64. The refusal comes from the decoded answer being the
  // same text that infer uses to report an overlong pair.
  const auto reply = timed_inference("where?", "in paris", m.input_names, *edited.tokenizer, 64, *m.session);
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.content_type, "");
  EXPECT_EQ(reply.body, "Sorry! The request is too long.  The model does not support text with more than 64 tokens!");
}

TEST(QuestionAnswering, ModelsThatCannotAnswerGive500AndTheSessionStaysUsable) {
  struct Failing {
    const char* model;
    std::vector<std::string> input_names;  // empty: the model's own
    const char* message;
  };
  const std::vector<Failing> cases = {
      {"bert-tiny", {}, "the model gave 1 outputs; question answering needs start and end scores"},
      {"edge-unknown-input", {}, "The model takes 3 inputs (input_ids [?, ?], position_ids [?, ?]"},
      {"question-answering-fixed", {"position_ids"}, "the tokenizer can fill none of the model's inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto m = load_model(c.model, 126);
    const auto& names = c.input_names.empty() ? m.input_names : c.input_names;
    // The second attempt shows that the first failure left the session able to give the same error
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto reply = timed_inference("who?", "grace hopper", names, *m.tokenizer, 128, *m.session);
      EXPECT_EQ(reply.status, 500u);
      EXPECT_EQ(reply.content_type, "application/json");
      const auto error = nlohmann::json::parse(reply.body)["error"].get<std::string>();
      // Position 0 means the error starts with the expected text; whatever follows it is left
      // open.
      EXPECT_EQ(error.find(c.message), 0u) << error;
      // Succeeds only if the failed request has released the lock.
      ASSERT_TRUE(m.session->mutex.try_lock());
      m.session->mutex.unlock();
    }
  }
}

TEST(Record, HasSortedKeys) {
  // The initializer follows the declaration order (question, context, answer, start, end, score,
  // took), whereas the JSON is sorted by key. A whole score keeps its ".0".
  EXPECT_EQ(to_json(QuestionAnsweringResponse{"q", "c", "a", 7, 6, -2.0f, 1}),
            R"({"answer":"a","context":"c","end_idx":6,"question":"q","score":-2.0,"start_idx":7,"took":1})");
}

}  // namespace
}  // namespace tavrin::questionanswering
