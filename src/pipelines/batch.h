#pragma once
// Batching of waiting requests: which prepared jobs share one padded run, and
// that run. Only short windows pay for the padding (measured on MiniLM- and
// BERT-base-sized models: see the README's "Batching" section); long windows
// and jobs whose model cannot take padding run alone.

#include <cstddef>
#include <string>
#include <vector>

#include "src/pipelines/job.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::pipelines {

struct BatchPolicy {
  // Most padded tokens (rows × longest window) in one run; 0 turns batching off.
  std::size_t max_tokens = 0;
  // Longest window that may share a run; longer ones gain nothing from
  // sharing and would make every short window beside them pay their length.
  std::size_t max_window = 64;
  // Most windows in one run: beyond 16 a run is no faster per window (often
  // slower), and each waiting request would wait for a longer run.
  std::size_t max_rows = 16;
};

// The jobs that run together with a first one, chosen as they come: each
// whose windows are all short, whose padding the model can take, and that
// keeps the run within max_tokens.
class BatchBuilder {
 public:
  BatchBuilder(Job& head, const BatchPolicy& policy);
  BatchBuilder(const BatchBuilder&) = delete;
  BatchBuilder& operator=(const BatchBuilder&) = delete;

  // Whether another job could still join: the head can share and the run has room.
  bool open() const { return shareable_ && rows_ * longest_ < policy_.max_tokens && rows_ < policy_.max_rows; }
  // Takes the job when it fits; false leaves it out.
  bool add(Job& job);
  const std::vector<Job*>& jobs() const { return jobs_; }

 private:
  BatchPolicy policy_;
  std::vector<Job*> jobs_;
  bool shareable_ = false;
  bool masked_ = false;
  std::size_t rows_ = 0;
  std::size_t longest_ = 0;
};

// Whether padding leaves the model's answers alone, set as session.shares_runs:
// a short text run alone against the same text in a padded batch of two beside
// a longer one (attention mask 0 on the padding; without a mask, beside one of
// equal length), the first output at the short text's own positions within
// kPaddingTolerance of its largest value. A model that fails (its output
// averages over every position, say) never shares a run: each window runs
// alone. Models whose rows never share (a fixed batch axis, no token inputs,
// an input the tokenizer cannot fill) are not run and keep shares_runs.
inline constexpr double kPaddingTolerance = 1e-5;
void check_padding(GuardedSession& session, const std::vector<std::string>& input_names,
                   const tok::Tokenizer& tokenizer);

// Whether waiting requests share runs on this session under `policy`: batching
// is on, the model passed check_padding and its batch and token axes are open.
bool requests_share_runs(const GuardedSession& session, const BatchPolicy& policy);

// Indexes of the jobs that run together with jobs[0] (which is always among
// them, first), offered in arrival order.
std::vector<std::size_t> select_batch(const std::vector<Job*>& jobs, const BatchPolicy& policy);

// Runs the jobs (all on one session) and answers each, in order. One job runs
// alone, exactly as without batching, and so does each job on a session that
// failed check_padding. Several run as one padded run, shortest
// windows first, attention mask 0 on padding; each job's step sees its rows
// shaped as a lone run gives them. A job whose answer fails fails alone; when
// the shared run itself fails, every job runs again alone, so only a faulty
// one fails.
std::vector<Reply> run_together(const std::vector<Job*>& jobs);

}  // namespace tavrin::pipelines
