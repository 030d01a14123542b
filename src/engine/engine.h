#pragma once
// The engine: what runs together, the one padded runner, the session's lock
// and the fallback when a shared run fails. Every request's job runs here,
// whatever route read it; the HTTP layer only reads, admits and writes.
//
// One runner, two rules: a job's own windows share runs by the job's rule
// (Job::own_runs: each window alone unless the route asks otherwise), and the
// windows of several waiting jobs share one run by the command line's
// BatchPolicy. Only short windows pay for the padding (measured on MiniLM- and
// BERT-base-sized models: see the README's "Batching" section).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/pipelines/app_state.h"
#include "src/pipelines/error.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/job.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::engine {

using pipelines::ApiError;
using pipelines::GuardedSession;
using pipelines::Job;
using pipelines::Prepared;
using pipelines::Reply;
using tavrin::BusyBoard;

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

// The session's lock, taken and timed here and nowhere else: `use` runs with
// the lock held, on the wide session when the process has one and no other
// process sharing the cores computes, else on its own one-thread session.
template <class Use>
auto locked(GuardedSession& session, Use&& use) {
  const auto lock = metrics::lock_timed(session.mutex);
  if (!session.wide || session.board == nullptr) return use(session.session);
  const BusyBoard::Mark mark(*session.board);
  return use(mark.alone() ? *session.wide : session.session);
}

// Runs one job under its session's lock: its windows through the runner by
// the job's own rule, or the job's own run() when it is not windows of text.
// Throws ApiError.
void run(Job& job);

// Runs one job alone and answers it; every failure becomes its reply.
Reply run_alone(Job& job);

// A prepared request straight to its reply.
Reply complete(Prepared prepared);

// For callers that want a job's result rather than its reply: makes the job,
// runs it alone and gives its `result()`, or the ApiError that stopped it.
template <class MakeJob>
auto result_of(MakeJob&& make) -> std::variant<decltype(make().result()), ApiError> {
  try {
    auto job = make();
    run(job);
    return job.result();
  } catch (const ApiError& e) {
    return e;
  }
}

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

// Indexes of the jobs that run together with jobs[0] (which is always among
// them, first), offered in arrival order.
std::vector<std::size_t> select_batch(const std::vector<Job*>& jobs, const BatchPolicy& policy);

// Runs the jobs (all on one session) and answers each, in order. One job runs
// alone, exactly as without batching, and so does each job on a session that
// failed check_padding. Several run as one padded run, shortest windows
// first, attention mask 0 on padding; each job's step sees its rows shaped as
// a lone run gives them. A job whose answer fails fails alone; when the shared
// run itself fails, every job runs again alone, so only a faulty one fails.
std::vector<Reply> run_together(const std::vector<Job*>& jobs);

// Several waiting requests of one route, oldest first, each read by its
// `read` (no lock): refusals are answered at once, and the first job runs
// together with the following ones that fit beside it. Reading stops as soon
// as nothing more can join, so a long text that runs alone costs no work for
// the requests behind it; a request left out (no reply) is read again on its
// turn. The first request is always answered.
using Read = std::function<Prepared()>;
std::vector<std::optional<Reply>> answer_waiting(const std::vector<Read>& reads, const BatchPolicy& policy);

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
// The same for the state's session and text tower; where padding changes the
// answers and --max-batch-tokens is given, a line says so.
void check_padding(AppState& state);

// Whether waiting requests share runs on this session under `policy`: batching
// is on, the model passed check_padding and its batch and token axes are open.
bool requests_share_runs(const GuardedSession& session, const BatchPolicy& policy);

}  // namespace tavrin::engine
