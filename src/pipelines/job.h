#pragma once
// A request between its stages: `prepare` (reading and tokenizing, every 4xx
// decided, no lock) makes a Job; the engine (src/engine) runs it, alone or with
// other jobs padded into one run, under the session's lock; `answer` turns the
// job's share of the outputs into its reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/pipelines/error.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::pipelines {

// How one job's own windows share padded runs, for routes whose request holds
// many texts: shortest first, at most max_tokens padded tokens (rows × longest)
// per run, windows longer than max_window alone.
struct OwnRuns {
  std::size_t max_window = 0;
  std::size_t max_tokens = 0;
  // How the error for a window longer than the model's fixed length names it.
  std::string_view unit = "a text";
};

class Job {
 public:
  explicit Job(GuardedSession& on) : session(on) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;

  // Window k's first output, shaped as a run of that window alone gives it.
  // Throws ApiError. Windows that share runs may come in any order.
  virtual void step(std::size_t k, const ort::ArrayView<const float>& first_output);
  // Jobs that are not windows of text (an image, a question) run their own
  // way here, with the session's lock held; the engine runs the others'
  // windows and hands each first output to step().
  virtual void run(ort::Session& session);
  // The reply once every run is done; `took` covers preparing and running.
  virtual Reply answer(std::uint64_t took) = 0;

  GuardedSession& session;
  // One entry per window: one [n] array per model input the tokenizer fills,
  // in the model's input order. Only such jobs share padded runs.
  std::vector<std::vector<std::vector<std::int64_t>>> windows;
  // What padding means for each of those arrays (the id the tokenizer pads
  // with, 0 for masks and type ids); empty: the job never shares a run.
  std::vector<std::int64_t> pad_values;
  // Unset: each window runs alone, as a lone request's would.
  std::optional<OwnRuns> own_runs;
  // The shape of the errors the engine answers for this job (a refused run).
  ApiError::Body errors = ApiError::Body::Json;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The request record the job's texts point into, kept as long as the job.
  std::shared_ptr<const void> record;
};

// What `prepare` gives: a reply decided without the session (a demo page, a
// refusal) or the job to run.
struct Prepared {
  std::optional<Reply> reply;
  std::unique_ptr<Job> job;
};

// Runs `prepare` and turns what it throws into the reply: an ApiError as it
// says, any other failure as a 500 "inference failed: ..." in `errors`' shape.
template <class Prepare>
Prepared prepare_guarded(Prepare&& prepare, ApiError::Body errors = ApiError::Body::Json) {
  try {
    return prepare();
  } catch (const ApiError& e) {
    return Prepared{e.reply(), nullptr};
  } catch (const std::exception& e) {
    return Prepared{ApiError(std::string("inference failed: ") + e.what(), 500, errors).reply(), nullptr};
  }
}

// Hands a text's windows to the job, with what padding means for them.
void take_windows(Job& job, std::vector<std::vector<std::vector<std::int64_t>>>&& windows,
                  const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer);

// Pad values for a window's arrays from the model's input names: the pad id
// for the token ids, 0 for masks and type ids. Names the tokenizer does not
// fill have no array and no entry.
std::vector<std::int64_t> pad_values_for(const std::vector<std::string>& input_names, std::int64_t pad_id);

}  // namespace tavrin::pipelines
