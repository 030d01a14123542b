#include "src/pipelines/job.h"

#include <exception>
#include <utility>

#include "src/pipelines/inference.h"
#include "src/pipelines/metrics.h"

namespace tavrin::pipelines {

void Job::step(std::size_t, const ort::ArrayView<const float>&) {}

void Job::run(ort::Session& s) {
  for (std::size_t k = 0; k < windows.size(); ++k) {
    auto outputs = metrics::timed_run([&] { return s.run(to_run_inputs(windows[k])); });
    if (!outputs) throw ApiError(refused_run(outputs.error(), s));
    if (outputs->empty()) throw ApiError("the model gave no outputs");
    step(k, outputs->front().view());
  }
}

Reply run_alone(Job& job) {
  try {
    {
      const auto lock = metrics::lock_timed(job.session.mutex);
      job.run(job.session.session);
    }
    return job.answer(took_ms(job.start, std::chrono::steady_clock::now()));
  } catch (const ApiError& e) {
    return e.reply();
  } catch (const std::exception& e) {
    return ApiError(std::string("inference failed: ") + e.what()).reply();
  }
}

Reply complete(Prepared prepared) {
  if (prepared.reply) return std::move(*prepared.reply);
  return run_alone(*prepared.job);
}

void take_windows(Job& job, std::vector<std::vector<std::vector<std::int64_t>>>&& windows,
                  const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer) {
  job.windows = std::move(windows);
  job.pad_values = pad_values_for(input_names, tokenizer.padding() ? tokenizer.padding()->pad_id : 0);
}

std::vector<std::int64_t> pad_values_for(const std::vector<std::string>& input_names, std::int64_t pad_id) {
  std::vector<std::int64_t> pads;
  for (const auto& name : input_names) {
    if (name == "input_ids" || name == "input") {
      pads.push_back(pad_id);
    } else if (name == "attention_mask" || name == "token_type_ids") {
      pads.push_back(0);
    }
  }
  return pads;
}

}  // namespace tavrin::pipelines
