/*
 * Copies a session's input or output names into a new vector under its mutex, so the result needs
 * no lock afterwards, but a call waits while a run holds it.
 */
#include "src/pipelines/app_state.h"

#include <mutex>

namespace tavrin {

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
