/*
 * Runs small models through jobs that record what they are given, and checks when jobs may share a
 * model run and that sharing changes no result. A CollectJob tokenizes its text when built;
 * run_alone and run_together then feed it one output per window through step and take its reply
 * from answer. select_batch returns places in the list of jobs, run_together one reply per job.
 * Where the verdict of check_padding matters it has to be called first, because it is kept in the
 * session that the later calls consult. The last test covers the choice between two sessions by
 * what another process is doing.
 */
#include "src/engine/engine.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/pipelines/test_models.h"
#include "src/tok/tokenize.h"

namespace tavrin::engine {
namespace {

using pipelines::json_reply;
using pipelines::take_windows;
using pipelines::testing::load_model;
using pipelines::testing::LoadedModel;

// Keeps every value of each window's first output, as the pipelines' steps see them.
class CollectJob : public Job {
 public:
  // The windows are cut here, so a job can be selected or run as soon as it exists.
  CollectJob(const std::string& text, const LoadedModel& m, bool fail_in_step = false)
      : Job(*m.session), fail_(fail_in_step) {
    auto tokenized = tok::tokenize_string_long(text, *m.tokenizer, m.input_names);
    take_windows(*this, std::move(tokenized.inputs), m.input_names, *m.tokenizer);
  }
  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    // Thrown before anything is recorded, so a failing job ends with empty shapes and values. The
    // 422 and the text come back in that job's reply.
    if (fail_) throw ApiError("this one fails", 422);
    shapes.push_back(output.shape());
    // k must equal the number of outputs kept so far: windows arrive in order from 0, none skipped
    // or repeated. A mismatch returns from step before the values are stored.
    ASSERT_EQ(k, values.size());
    values.push_back(output.to_vector());
  }
  Reply answer(std::uint64_t) override { return json_reply("{}"); }

  std::vector<std::vector<std::size_t>> shapes;
  std::vector<std::vector<float>> values;

 private:
  bool fail_;
};

// The lengths differ, so a run shared by all four has to pad the shorter rows; the first text is
// neither the longest nor the shortest.
const std::vector<std::string> kTexts = {
    "a short one",
    "a somewhat longer sentence with several more words in it than the first",
    "mid length text here",
    "x",
};

TEST(Batch, SharedRunGivesEachJobWhatItsLoneRunGives) {
  const LoadedModel m = load_model("bert-tiny", 510);
  std::vector<std::unique_ptr<CollectJob>> alone, together;
  std::vector<Job*> batch;
  for (const auto& text : kTexts) {
    // Each text gets two jobs, because a job keeps the outputs of its run: one is run at once as
    // the reference, the other waits for the shared run.
    alone.push_back(std::make_unique<CollectJob>(text, m));
    EXPECT_EQ(run_alone(*alone.back()).status, 200u);
    together.push_back(std::make_unique<CollectJob>(text, m));
    batch.push_back(together.back().get());
  }
  const BatchPolicy policy{4096, 64};
  ASSERT_EQ(select_batch(batch, policy).size(), kTexts.size());
  for (const auto& reply : run_together(batch)) EXPECT_EQ(reply.status, 200u);
  for (std::size_t j = 0; j < kTexts.size(); ++j) {
    // ASSERT, since equal shapes also mean equally many windows, which makes the index w below
    // valid for both jobs.
    ASSERT_EQ(together[j]->shapes, alone[j]->shapes) << kTexts[j];
    for (std::size_t w = 0; w < alone[j]->values.size(); ++w) {
      const auto& want = alone[j]->values[w];
      const auto& got = together[j]->values[w];
      ASSERT_EQ(got.size(), want.size());
      // Padding changes the size of the tensors and can change the order of floating point
      // operations, so the last digits may differ.
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << kTexts[j] << " " << i;
    }
  }
}

TEST(Batch, SelectionKeepsToShortWindowsAndTheTokenBudget) {
  const LoadedModel m = load_model("bert-tiny", 510);
  std::string long_text;
  // 120 words, hence at least 120 tokens: well above the 64 that the policies below carry as their
  // second number.
  for (int i = 0; i < 40; ++i) long_text += "many words here ";
  CollectJob head("first request", m), small("second one", m), long_one(long_text, m), other("third", m);
  std::vector<Job*> jobs{&head, &small, &long_one, &other};

  EXPECT_EQ(select_batch(jobs, BatchPolicy{0, 64}), std::vector<std::size_t>{0});             // off
  EXPECT_EQ(select_batch(jobs, BatchPolicy{4096, 64}), (std::vector<std::size_t>{0, 1, 3}));  // long one alone
  EXPECT_EQ(select_batch(jobs, BatchPolicy{6, 64}), std::vector<std::size_t>{0});             // no room beside the head
  EXPECT_EQ(select_batch(jobs, BatchPolicy{4096, 64, 2}), (std::vector<std::size_t>{0, 1}));  // two rows at most
  // A long job at the head is still returned, so it gets its run, but nothing joins it, not even a
  // short one.
  std::vector<Job*> long_first{&long_one, &head};
  EXPECT_EQ(select_batch(long_first, BatchPolicy{4096, 64}), std::vector<std::size_t>{0});
}

TEST(Batch, AJobThatFailsFailsAlone) {
  const LoadedModel m = load_model("bert-tiny", 510);
  CollectJob good("good one", m), bad("bad one", m, true), also_good("also good here", m);
  const auto replies = run_together({&good, &bad, &also_good});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 200u);
  EXPECT_EQ(replies[1].status, 422u);
  EXPECT_EQ(replies[1].body, R"({"error":"this one fails"})");
  EXPECT_EQ(replies[2].status, 200u);
  // One list of values each: the failure beside them neither skipped nor repeated a step of the
  // other jobs.
  EXPECT_EQ(good.values.size(), 1u);
  EXPECT_EQ(also_good.values.size(), 1u);
}

TEST(Batch, PaddingCheckKeepsSharingForModelsThatHidePadding) {
  const struct {
    const char* model;
    bool shares;
  } cases[] = {
      {"bert-tiny", true},
      {"cross-encoder", true},
      {"question-answering", true},
      {"token-classification-fixed", true},
      {"sequence-classification-fixed", true},
      {"edge-mask-ignored", false},
      {"edge-mask-ignored-cross-encoder", false},
  };
  for (const auto& c : cases) {
    const LoadedModel m = load_model(c.model, 62);
    check_padding(*m.session, m.input_names, *m.tokenizer);
    // The verdict is read from the session. The two lines after it combine it with a policy, where
    // a zero token budget rules sharing out whatever the verdict.
    EXPECT_EQ(m.session->shares_runs, c.shares) << c.model;
    EXPECT_EQ(requests_share_runs(*m.session, BatchPolicy{4096, 64}), c.shares) << c.model;
    EXPECT_FALSE(requests_share_runs(*m.session, BatchPolicy{0, 64})) << c.model;
  }
  // Not run: rows that never share (a fixed batch axis, an image tower) and an input no tokenizer
  // fills (every request fails there as it is).
  const struct {
    const char* model;
    const char* file;
    // What requests_share_runs says although shares_runs stays true: the flag alone does not
    // settle it.
    bool requests_share;
  } unchecked[] = {
      {"edge-fixed-length", "model-optimized.onnx", false},
      {"visual-image", "model-visual.onnx", false},
      {"visual-text", "model-visual.onnx", false},
      {"edge-unknown-input", "model-optimized.onnx", true},
  };
  for (const auto& c : unchecked) {
    const LoadedModel m = load_model(c.model, 62, c.file);
    check_padding(*m.session, m.input_names, *m.tokenizer);
    EXPECT_TRUE(m.session->shares_runs) << c.model;
    EXPECT_EQ(requests_share_runs(*m.session, BatchPolicy{4096, 64}), c.requests_share) << c.model;
  }
}

TEST(Batch, AModelThatPaddingChangesRunsEveryJobAlone) {
  const LoadedModel m = load_model("edge-mask-ignored", 62);
  // Without this call first the session would still count as sharing, and select_batch below could
  // pick more than the head.
  check_padding(*m.session, m.input_names, *m.tokenizer);
  std::vector<std::unique_ptr<CollectJob>> alone, together;
  std::vector<Job*> batch;
  for (const auto& text : kTexts) {
    alone.push_back(std::make_unique<CollectJob>(text, m));
    EXPECT_EQ(run_alone(*alone.back()).status, 200u);
    together.push_back(std::make_unique<CollectJob>(text, m));
    batch.push_back(together.back().get());
  }
  EXPECT_EQ(select_batch(batch, BatchPolicy{4096, 64}), std::vector<std::size_t>{0});
  // Even handed several jobs, each runs alone: the same values, bit for bit.
  for (const auto& reply : run_together(batch)) EXPECT_EQ(reply.status, 200u);
  for (std::size_t j = 0; j < kTexts.size(); ++j) {
    EXPECT_EQ(together[j]->shapes, alone[j]->shapes) << kTexts[j];
    // Compared without a tolerance, because both sides now feed the model the same unpadded row.
    EXPECT_EQ(together[j]->values, alone[j]->values) << kTexts[j];
  }
}

// With processes sharing the cores, a run takes every core only while no other
// process computes.
TEST(Locked, TheWideSessionRunsOnlyWhenNoOtherProcessComputes) {
  const LoadedModel m = load_model("bert-tiny", 510);
  LoadedModel wide = load_model("bert-tiny", 510);
  GuardedSession& guarded = *m.session;
  // Runs no model: the callback hands back the address of the session that locked chose, to be
  // compared with the two candidates.
  const auto used = [&] { return locked(guarded, [](ort::Session& s) { return &s; }); };
  EXPECT_EQ(used(), &guarded.session);  // no board: the one session

  std::string pattern = (std::filesystem::temp_directory_path() / "engine-board-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  guarded.wide.emplace(std::move(wide.session->session));
  guarded.board = std::make_shared<BusyBoard>(dir / "board", 2, 0);
  EXPECT_EQ(used(), &*guarded.wide);
  {
    // A second board on the same file, with another last argument, plays the other process.
    BusyBoard other(dir / "board", 2, 1);
    // Counts as computing until the scope ends; declared after the board, it is destroyed before
    // it.
    const BusyBoard::Mark computing(other);
    EXPECT_EQ(used(), &guarded.session);
  }
  EXPECT_EQ(used(), &guarded.session);  // it computed a moment ago
  // A board that has just gone quiet still holds the wide session back until kQuiet has passed;
  // sleep_for blocks for at least that long.
  std::this_thread::sleep_for(BusyBoard::kQuiet);
  EXPECT_EQ(used(), &*guarded.wide);
  // Its mark lasts as long as the run.
  locked(guarded, [&](ort::Session&) { EXPECT_EQ(guarded.board->busy(), 1u); });
  EXPECT_EQ(guarded.board->busy(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::engine
