/*
 * Chooses the text to put before a request's input by trying three sources in order: the prompt
 * name, the input type, then the model's default. An unknown prompt name or input type is returned
 * as a PromptError naming the request member, while a known type without a matching prompt falls
 * through to the default.
 */
#include "src/pipelines/prompts.h"

#include <array>

namespace tavrin::pipelines {

std::string prompt_names(const std::map<std::string, std::string>& prompts) {
  std::string out;
  // The map iterates in key order, so the listing is sorted and stable.
  for (const auto& [name, text] : prompts) {
    if (!out.empty()) out += ", ";
    out += '"' + name + '"';
  }
  return out;
}

std::variant<std::string, PromptError> prompt_prefix(const std::optional<std::string>& prompt_name,
                                                     const std::optional<std::string>& input_type,
                                                     const std::map<std::string, std::string>& prompts,
                                                     const std::optional<std::string>& default_prompt_name) {
  if (prompt_name) {
    if (const auto it = prompts.find(*prompt_name); it != prompts.end()) return it->second;
    return PromptError{"'prompt_name' is \"" + *prompt_name + "\"; " +
                           (prompts.empty() ? std::string("this model has no prompts")
                                            : "this model's prompts are " + prompt_names(prompts)),
                       "prompt_name"};
  }
  if (input_type) {
    std::array<std::string_view, 2> candidates{};
    if (*input_type == "query" || *input_type == "search_query") {
      // Repeating the name fills both slots, so the loop never looks up an empty name.
      candidates = {"query", "query"};
    } else if (*input_type == "document" || *input_type == "search_document") {
      candidates = {"document", "passage"};  // e5 exports call documents passages
    } else {
      return PromptError{"'input_type' is \"" + *input_type + "\"; expected \"query\" or \"document\"", "input_type"};
    }
    for (const auto name : candidates) {
      // A prompt with empty text still counts as found and ends the search.
      if (const auto it = prompts.find(std::string(name)); it != prompts.end()) return it->second;
    }
  }
  if (default_prompt_name) {
    // A default name missing from the map gives no prefix, not an error.
    if (const auto it = prompts.find(*default_prompt_name); it != prompts.end()) return it->second;
  }
  return std::string();
}

}  // namespace tavrin::pipelines
