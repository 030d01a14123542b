#include "src/pipelines/batch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "src/pipelines/metrics.h"
#include "src/tok/tokenize.h"

namespace tavrin::pipelines {

namespace {

// Whether the model's inputs let rows of different requests share a run, and
// whether padding is hidden from it by an attention mask.
struct Shareable {
  bool rows = false;
  bool masked = false;
};

Shareable shareable(const GuardedSession& session) {
  Shareable out;
  out.rows = true;
  for (const auto& input : session.session.inputs()) {
    // A fixed batch or token axis takes no rows of other lengths or counts.
    if (!input.dimensions.empty() && input.dimensions[0]) out.rows = false;
    if (input.dimensions.size() > 1 && input.dimensions[1]) out.rows = false;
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

struct Row {
  Job* job;
  std::size_t window;
  std::size_t length;
};

// The arrays of `windows` as [rows, length] run inputs, each cut or padded to `length`.
std::vector<ort::Array<std::int64_t>> padded_inputs(const std::vector<tok::InputArrays>& windows, std::size_t length,
                                                    const std::vector<std::int64_t>& pads) {
  std::vector<ort::Array<std::int64_t>> inputs;
  for (std::size_t input = 0; input < pads.size(); ++input) {
    std::vector<std::int64_t> values(windows.size() * length, pads[input]);
    for (std::size_t r = 0; r < windows.size(); ++r) {
      const auto& source = windows[r][input];
      std::copy_n(source.begin(), std::min(length, source.size()),
                  values.begin() + static_cast<std::ptrdiff_t>(r * length));
    }
    inputs.emplace_back(std::vector<std::size_t>{windows.size(), length}, std::move(values));
  }
  return inputs;
}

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
  const auto pads = pad_values_for(input_names, tokenizer.padding() ? tokenizer.padding()->pad_id : 0);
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

  const auto lock = std::lock_guard(session.mutex);
  auto alone = session.session.run(padded_inputs({short_one}, alone_length, pads));
  auto together = session.session.run(padded_inputs({short_one, long_one}, together_length, pads));
  // A run the model refuses (a hidden batch of one) also means: run alone.
  session.shares_runs = alone.ok() && together.ok() && !alone->empty() && !together->empty() &&
                        same_row(alone->front().view(), alone_length, together->front().view(), together_length);
}

bool requests_share_runs(const GuardedSession& session, const BatchPolicy& policy) {
  bool has_ids = false;
  for (const auto& input : session.session.inputs()) {
    if (input.name == "input_ids" || input.name == "input") has_ids = true;
  }
  return policy.max_tokens > 0 && session.shares_runs && has_ids && shareable(session).rows;
}

BatchBuilder::BatchBuilder(Job& head, const BatchPolicy& policy) : policy_(policy), jobs_{&head} {
  const auto head_longest = longest_window(head);
  rows_ = head.windows.size();
  longest_ = head_longest.value_or(0);
  if (policy.max_tokens == 0 || !head_longest || *head_longest > policy.max_window) return;
  const Shareable model = shareable(head.session);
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
  if (jobs.size() == 1 || !jobs.front()->session.shares_runs) {
    for (Job* job : jobs) replies.push_back(run_alone(*job));
    return replies;
  }

  // Shortest first: rows of equal length sit together, which keeps the
  // kernels' work on padding small.
  std::vector<Row> rows;
  for (Job* job : jobs) {
    for (std::size_t k = 0; k < job->windows.size(); ++k) rows.push_back({job, k, window_length(*job, k)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.length < b.length; });
  const std::size_t padded = rows.back().length;
  const auto& pads = jobs.front()->pad_values;

  std::vector<ort::Array<std::int64_t>> inputs;
  inputs.reserve(pads.size());
  for (std::size_t input = 0; input < pads.size(); ++input) {
    std::vector<std::int64_t> values(rows.size() * padded, pads[input]);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto& source = rows[r].job->windows[rows[r].window][input];
      std::copy(source.begin(), source.end(), values.begin() + static_cast<std::ptrdiff_t>(r * padded));
    }
    inputs.emplace_back(std::vector<std::size_t>{rows.size(), padded}, std::move(values));
  }

  GuardedSession& session = jobs.front()->session;
  auto outputs = [&] {
    const auto lock = metrics::lock_timed(session.mutex);
    return metrics::timed_run([&] { return session.session.run(std::move(inputs)); });
  }();
  if (auto* registry = metrics::active()) registry->batch_size.observe(static_cast<double>(jobs.size()));
  const bool usable = outputs.ok() && !outputs->empty() && outputs->front().view().ndim() >= 1 &&
                      outputs->front().view().shape()[0] >= rows.size();
  if (!usable) {
    // Each job alone: a request the model cannot take fails by itself.
    for (Job* job : jobs) replies.push_back(run_alone(*job));
    return replies;
  }

  const auto output = outputs->front().view();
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
      replies.push_back(job.answer(took_ms(job.start, end)));
    } catch (const ApiError& e) {
      replies.push_back(e.reply());
    } catch (const std::exception& e) {
      replies.push_back(ApiError(std::string("inference failed: ") + e.what()).reply());
    }
  }
  return replies;
}

}  // namespace tavrin::pipelines
