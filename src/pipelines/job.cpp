/*
 * Holds the parts of a job that don't depend on its route: the do-nothing defaults of step() and
 * run(), and the pairing of token arrays with their pad values.
 */
#include "src/pipelines/job.h"

#include <utility>

namespace tavrin::pipelines {

void Job::step(std::size_t, const ort::ArrayView<const float>&) {}

void Job::run(ort::Session&) {}

void take_windows(Job& job, std::vector<std::vector<std::vector<std::int64_t>>>&& windows,
                  const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer) {
  job.windows = std::move(windows);
  job.pad_values = pad_values_for(input_names, tokenizer.padding() ? tokenizer.padding()->pad_id : 0);
}

// Entries follow the order of `input_names`, matching the window's arrays: input_ids,
// attention_mask, token_type_ids with pad id 1 give {1, 0, 0}.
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
