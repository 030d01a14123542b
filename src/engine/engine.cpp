#include "src/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "src/pipelines/inference.h"
#include "src/tok/tokenize.h"

namespace tavrin::engine {

namespace {

// What the model's inputs allow rows of different windows: sharing a run at
// all (open batch and token axes), a token length it insists on, and whether
// an attention mask hides padding from it.
struct Shape {
  bool rows = true;
  bool one_row = false;
  std::optional<std::size_t> fixed_tokens;
  bool masked = false;
};

Shape shape_of(const GuardedSession& session) {
  Shape out;
  for (const auto& input : session.session.inputs()) {
    if (!input.dimensions.empty() && input.dimensions[0]) {
      out.rows = false;
      out.one_row = true;
    }
    if (input.dimensions.size() > 1 && input.dimensions[1]) {
      out.rows = false;
      out.fixed_tokens = *input.dimensions[1];
    }
    if (input.name == "attention_mask") out.masked = true;
  }
  return out;
}

std::size_t window_length(const Job& job, std::size_t k) {
  return job.windows[k].empty() ? 0 : job.windows[k].front().size();
}

// Longest window, or nothing when the job cannot share a run at all.
std::optional<std::size_t> longest_window(const Job& job) {
  if (job.windows.empty() || job.pad_values.empty()) return std::nullopt;
  std::size_t longest = 0;
  for (std::size_t k = 0; k < job.windows.size(); ++k) {
    if (job.windows[k].size() != job.pad_values.size()) return std::nullopt;
    longest = std::max(longest, window_length(job, k));
  }
  return longest;
}

// Row r of a [batch, ...] output as a batch of one; a per-token axis is cut
// back to the window's own length.
ort::ArrayView<const float> row_view(const ort::ArrayView<const float>& output, std::size_t r, std::size_t padded,
                                     std::size_t length) {
  auto shape = output.shape();
  shape[0] = 1;
  if (shape.size() >= 3 && shape[1] == padded) shape[1] = length;
  return ort::ArrayView<const float>(output.data() + static_cast<std::ptrdiff_t>(r) * output.strides()[0],
                                     std::move(shape), output.strides());
}

// One window of one job, a row of a padded run.
struct Row {
  Job* job;
  std::size_t window;
  std::size_t length;
};

// The rows' arrays as [rows, length] run inputs, each cut or padded to `length`.
std::vector<ort::Array<std::int64_t>> padded_inputs(const std::vector<const tok::InputArrays*>& windows,
                                                    std::size_t length, const std::vector<std::int64_t>& pads) {
  std::vector<ort::Array<std::int64_t>> inputs;
  inputs.reserve(pads.size());
  for (std::size_t input = 0; input < pads.size(); ++input) {
    std::vector<std::int64_t> values(windows.size() * length, pads[input]);
    for (std::size_t r = 0; r < windows.size(); ++r) {
      const auto& source = (*windows[r])[input];
      std::copy_n(source.begin(), std::min(length, source.size()),
                  values.begin() + static_cast<std::ptrdiff_t>(r * length));
    }
    inputs.emplace_back(std::vector<std::size_t>{windows.size(), length}, std::move(values));
  }
  return inputs;
}

// The one padded run: `rows` padded to `length`, under the lock the caller
// holds. Gives the outputs, or why they cannot be used: the refusal's
// sentence, no outputs, or fewer rows than were sent.
std::variant<std::vector<ort::OrtOwnedTensor>, std::string> run_rows(ort::Session& session,
                                                                     const std::vector<Row>& rows, std::size_t length) {
  std::vector<const tok::InputArrays*> windows;
  windows.reserve(rows.size());
  for (const Row& row : rows) windows.push_back(&row.job->windows[row.window]);
  auto outputs = metrics::timed_run(
      [&] { return session.run(padded_inputs(windows, length, rows.front().job->pad_values)); });
  if (!outputs) return pipelines::refused_run(outputs.error(), session);
  if (outputs->empty()) return std::string("the model gave no outputs");
  const auto view = outputs->front().view();
  if (view.ndim() < 1 || view.shape()[0] < rows.size()) {
    return "the model's first output holds " + std::to_string(view.ndim() < 1 ? 0 : view.shape()[0]) +
           " rows for a batch of " + std::to_string(rows.size());
  }
  return std::move(outputs).value();
}

// Each window alone, as its lone run gives it: the rule of every job that
// asks for no other.
void run_each_alone(Job& job, ort::Session& session) {
  for (std::size_t k = 0; k < job.windows.size(); ++k) {
    auto outputs = metrics::timed_run([&] { return session.run(pipelines::to_run_inputs(job.windows[k])); });
    if (!outputs) throw ApiError(pipelines::refused_run(outputs.error(), session), 500, job.errors);
    if (outputs->empty()) throw ApiError("the model gave no outputs", 500, job.errors);
    job.step(k, outputs->front().view());
  }
}

// A job's many windows by its own rule: shortest first, filled into runs of
// at most max_tokens padded tokens; a window longer than max_window runs
// alone; without a mask only windows of equal length share; a model with a
// fixed batch of one, or whose answers padding changes, gets one run per
// window (padded to the length the model fixes, when it fixes one).
void run_own_rows(Job& job, GuardedSession& guarded, ort::Session& session, const pipelines::OwnRuns& rule) {
  const Shape model = shape_of(guarded);
  const std::size_t max_rows = model.one_row || !guarded.shares_runs ? 1 : std::numeric_limits<std::size_t>::max();
  std::vector<Row> order;
  order.reserve(job.windows.size());
  for (std::size_t k = 0; k < job.windows.size(); ++k) order.push_back({&job, k, window_length(job, k)});
  std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) { return a.length < b.length; });

  std::size_t next = 0;
  while (next < order.size()) {
    std::vector<Row> rows{order[next]};
    std::size_t length = model.fixed_tokens.value_or(order[next].length);
    if (order[next].length <= rule.max_window) {
      for (std::size_t k = next + 1; k < order.size() && rows.size() < max_rows; ++k) {
        const std::size_t size = order[k].length;
        const std::size_t grown = model.fixed_tokens.value_or(std::max(length, size));
        if (size > rule.max_window) break;
        if (!model.masked && size != rows.front().length) break;
        if ((rows.size() + 1) * grown > rule.max_tokens) break;
        rows.push_back(order[k]);
        length = grown;
      }
    }
    next += rows.size();
    if (rows.back().length > length) {  // only where the model fixes the length
      throw ApiError(std::string(rule.unit) + " of " + std::to_string(rows.back().length) +
                         " tokens does not fit the model's fixed length of " + std::to_string(length),
                     500, job.errors);
    }
    auto outputs = run_rows(session, rows, length);
    if (auto* refused = std::get_if<std::string>(&outputs)) throw ApiError(std::move(*refused), 500, job.errors);
    const auto output = std::get<std::vector<ort::OrtOwnedTensor>>(outputs).front().view();
    for (std::size_t r = 0; r < rows.size(); ++r) job.step(rows[r].window, row_view(output, r, length, rows[r].length));
  }
}

Reply failure_reply(const Job& job, const std::exception& e) {
  return ApiError(std::string("inference failed: ") + e.what(), 500, job.errors).reply();
}

}  // namespace

void run(Job& job) {
  locked(job.session, [&](ort::Session& session) {
    if (job.windows.empty()) {
      job.run(session);
    } else if (job.own_runs) {
      run_own_rows(job, job.session, session, *job.own_runs);
    } else {
      run_each_alone(job, session);
    }
  });
}

Reply run_alone(Job& job) {
  try {
    run(job);
    return job.answer(pipelines::took_ms(job.start, std::chrono::steady_clock::now()));
  } catch (const ApiError& e) {
    return e.reply();
  } catch (const std::exception& e) {
    return failure_reply(job, e);
  }
}

Reply complete(Prepared prepared) {
  if (prepared.reply) return std::move(*prepared.reply);
  return run_alone(*prepared.job);
}

BatchBuilder::BatchBuilder(Job& head, const BatchPolicy& policy) : policy_(policy), jobs_{&head} {
  const auto head_longest = longest_window(head);
  rows_ = head.windows.size();
  longest_ = head_longest.value_or(0);
  if (policy.max_tokens == 0 || !head_longest || *head_longest > policy.max_window) return;
  const Shape model = shape_of(head.session);
  masked_ = model.masked;
  shareable_ = model.rows && head.session.shares_runs && rows_ * longest_ <= policy.max_tokens &&
               rows_ <= policy.max_rows;
}

bool BatchBuilder::add(Job& job) {
  if (!open()) return false;
  const Job& head = *jobs_.front();
  if (&job.session != &head.session || job.pad_values != head.pad_values) return false;
  const auto job_longest = longest_window(job);
  if (!job_longest || *job_longest > policy_.max_window) return false;
  if (!masked_) {
    // Without a mask the model would see the padding: equal lengths only.
    for (std::size_t k = 0; k < job.windows.size(); ++k) {
      if (window_length(job, k) != longest_) return false;
    }
  }
  const std::size_t grown = std::max(longest_, *job_longest);
  if ((rows_ + job.windows.size()) * grown > policy_.max_tokens) return false;
  if (rows_ + job.windows.size() > policy_.max_rows) return false;
  rows_ += job.windows.size();
  longest_ = grown;
  jobs_.push_back(&job);
  return true;
}

std::vector<std::size_t> select_batch(const std::vector<Job*>& jobs, const BatchPolicy& policy) {
  std::vector<std::size_t> chosen{0};
  BatchBuilder batch(*jobs.front(), policy);
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    if (batch.add(*jobs[i])) chosen.push_back(i);
  }
  return chosen;
}

std::vector<Reply> run_together(const std::vector<Job*>& jobs) {
  std::vector<Reply> replies;
  replies.reserve(jobs.size());
  const auto each_alone = [&] {
    for (Job* job : jobs) replies.push_back(run_alone(*job));
    return std::move(replies);
  };
  if (jobs.size() == 1 || !jobs.front()->session.shares_runs) return each_alone();

  // Shortest first: rows of equal length sit together, which keeps the
  // kernels' work on padding small.
  std::vector<Row> rows;
  for (Job* job : jobs) {
    for (std::size_t k = 0; k < job->windows.size(); ++k) rows.push_back({job, k, window_length(*job, k)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.length < b.length; });
  const std::size_t padded = rows.back().length;

  GuardedSession& session = jobs.front()->session;
  auto outputs = locked(session, [&](ort::Session& s) { return run_rows(s, rows, padded); });
  if (auto* registry = metrics::active()) registry->batch_size.observe(static_cast<double>(jobs.size()));
  // Each job alone when the shared run fails: a request the model cannot take fails by itself.
  if (std::holds_alternative<std::string>(outputs)) return each_alone();

  const auto output = std::get<std::vector<ort::OrtOwnedTensor>>(outputs).front().view();
  // Each job's rows in window order.
  std::vector<std::vector<std::size_t>> rows_of(jobs.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto at = static_cast<std::size_t>(std::find(jobs.begin(), jobs.end(), rows[r].job) - jobs.begin());
    rows_of[at].push_back(r);
  }
  const auto end = std::chrono::steady_clock::now();
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    Job& job = *jobs[j];
    try {
      std::sort(rows_of[j].begin(), rows_of[j].end(),
                [&](std::size_t a, std::size_t b) { return rows[a].window < rows[b].window; });
      for (const std::size_t r : rows_of[j]) job.step(rows[r].window, row_view(output, r, padded, rows[r].length));
      replies.push_back(job.answer(pipelines::took_ms(job.start, end)));
    } catch (const ApiError& e) {
      replies.push_back(e.reply());
    } catch (const std::exception& e) {
      replies.push_back(failure_reply(job, e));
    }
  }
  return replies;
}

std::vector<std::optional<Reply>> answer_waiting(const std::vector<Read>& reads, const BatchPolicy& policy) {
  std::vector<std::optional<Reply>> answers(reads.size());
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<std::size_t> job_request;
  std::optional<BatchBuilder> batch;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (batch && !batch->open()) break;
    Prepared prepared = reads[i]();
    if (prepared.reply) {
      answers[i] = std::move(*prepared.reply);
      continue;
    }
    if (batch ? batch->add(*prepared.job) : (batch.emplace(*prepared.job, policy), true)) {
      jobs.push_back(std::move(prepared.job));
      job_request.push_back(i);
    }
  }
  if (!batch) return answers;
  auto replies = run_together(batch->jobs());
  for (std::size_t i = 0; i < replies.size(); ++i) answers[job_request[i]] = std::move(replies[i]);
  return answers;
}

namespace {

// Whether row 0 of `together` (the first output of a run padded to
// `together_length`) holds `alone` (the same window's lone run, `alone_length`
// tokens): a per-token axis is cut back to the lone length.
bool same_row(const ort::ArrayView<const float>& alone, std::size_t alone_length,
              const ort::ArrayView<const float>& together, std::size_t together_length) {
  const auto& a = alone.shape();
  const auto& b = together.shape();
  if (a.empty() || a.size() != b.size() || a[0] != 1 || b[0] != 2) return false;
  for (std::size_t axis = 2; axis < a.size(); ++axis) {
    if (a[axis] != b[axis]) return false;
  }
  if (a.size() >= 2 && a[1] != b[1] && (a[1] != alone_length || b[1] != together_length)) return false;
  const std::vector<float> lone = alone.to_vector();
  const std::vector<float> shared = together.to_vector();
  float scale = 1.0f;
  for (const float v : lone) scale = std::max(scale, std::abs(v));
  // Row 0 of a row-major [rows, tokens, rest...] array: its first a[1] tokens lie first.
  for (std::size_t i = 0; i < lone.size(); ++i) {
    if (!(std::abs(lone[i] - shared[i]) <= kPaddingTolerance * scale)) return false;
  }
  return true;
}

}  // namespace

void check_padding(GuardedSession& session, const std::vector<std::string>& input_names,
                   const tok::Tokenizer& tokenizer) {
  std::optional<std::size_t> fixed_tokens;
  for (const auto& input : session.session.inputs()) {
    if (!input.dimensions.empty() && input.dimensions[0]) return;  // one row per run: nothing shares
    if (input.dimensions.size() > 1 && input.dimensions[1]) fixed_tokens = *input.dimensions[1];
  }
  const auto pads = pipelines::pad_values_for(input_names, tokenizer.padding() ? tokenizer.padding()->pad_id : 0);
  const bool has_ids = std::find(input_names.begin(), input_names.end(), "input_ids") != input_names.end() ||
                       std::find(input_names.begin(), input_names.end(), "input") != input_names.end();
  if (!has_ids || pads.size() != input_names.size()) return;
  const bool masked = std::find(input_names.begin(), input_names.end(), "attention_mask") != input_names.end();

  tok::InputArrays short_one, long_one;
  try {
    short_one = tok::tokenize_string("a short text", tokenizer, input_names).inputs;
    long_one = tok::tokenize_string("a longer text, padded beside the short one in a batch of two", tokenizer,
                                    input_names)
                   .inputs;
  } catch (const std::exception&) {
    return;  // a tokenizer that cannot encode these fails every request as it is
  }
  const std::size_t short_length = short_one.front().size();
  // Without a mask only windows of equal length share a run.
  const std::size_t long_length = masked ? std::max(short_length, long_one.front().size()) : short_length;
  const std::size_t alone_length = fixed_tokens.value_or(short_length);
  const std::size_t together_length = fixed_tokens.value_or(long_length);

  // At load, on the worker's thread before it serves: nothing else uses the session yet.
  auto alone = session.session.run(padded_inputs({&short_one}, alone_length, pads));
  auto together = session.session.run(padded_inputs({&short_one, &long_one}, together_length, pads));
  // A run the model refuses (a hidden batch of one) also means: run alone.
  session.shares_runs = alone.ok() && together.ok() && !alone->empty() && !together->empty() &&
                        same_row(alone->front().view(), alone_length, together->front().view(), together_length);
}

void check_padding(AppState& state) {
  check_padding(state.session(), state.input_names, *state.tokenizer);
  if (state.text_session) check_padding(*state.text_session, state.text_input_names, *state.tokenizer);
  if (state.tavrin_config.max_batch_tokens > 0 && !state.session().shares_runs) {
    std::cout << "Padding changes this model's answers: every request runs alone, without batching." << std::endl;
  }
}

bool requests_share_runs(const GuardedSession& session, const BatchPolicy& policy) {
  bool has_ids = false;
  for (const auto& input : session.session.inputs()) {
    if (input.name == "input_ids" || input.name == "input") has_ids = true;
  }
  return policy.max_tokens > 0 && session.shares_runs && has_ids && shape_of(session).rows;
}

}  // namespace tavrin::engine
