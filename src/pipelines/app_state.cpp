#include "src/pipelines/app_state.h"

#include <iostream>
#include <mutex>

#include "src/pipelines/batch.h"

namespace tavrin {

void check_padding(AppState& state) {
  pipelines::check_padding(state.session(), state.input_names, *state.tokenizer);
  if (state.text_session) pipelines::check_padding(*state.text_session, state.text_input_names, *state.tokenizer);
  if (state.tavrin_config.max_batch_tokens > 0 && !state.session().shares_runs) {
    std::cout << "Padding changes this model's answers: every request runs alone, without batching." << std::endl;
  }
}

std::vector<std::string> get_input_names(pipelines::GuardedSession& session) {
  std::lock_guard lock(session.mutex);
  std::vector<std::string> names;
  for (const auto& input : session.session.inputs()) names.push_back(input.name);
  return names;
}

std::vector<std::string> get_output_names(pipelines::GuardedSession& session) {
  std::lock_guard lock(session.mutex);
  std::vector<std::string> names;
  for (const auto& output : session.session.outputs()) names.push_back(output.name);
  return names;
}

}  // namespace tavrin
