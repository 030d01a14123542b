#include "src/pipelines/batch.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "src/pipelines/metrics.h"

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

}  // namespace

BatchBuilder::BatchBuilder(Job& head, const BatchPolicy& policy) : policy_(policy), jobs_{&head} {
  const auto head_longest = longest_window(head);
  rows_ = head.windows.size();
  longest_ = head_longest.value_or(0);
  if (policy.max_tokens == 0 || !head_longest || *head_longest > policy.max_window) return;
  const Shareable model = shareable(head.session);
  masked_ = model.masked;
  shareable_ = model.rows && rows_ * longest_ <= policy.max_tokens && rows_ <= policy.max_rows;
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
  if (jobs.size() == 1) {
    replies.push_back(run_alone(*jobs.front()));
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
