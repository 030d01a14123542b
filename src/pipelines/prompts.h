#pragma once
// The text a request asks to put before its input: one of the prompts a
// sentence-transformers export names ("query: ", "passage: ", instructions).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::pipelines {

// A request that names a prompt the model does not have, or an input type
// that is not one of the known ones; answered 400.
struct PromptError {
  std::string message;
  std::string param;  // the request member at fault: "prompt_name" or "input_type"
};

// The prefix for a request:
// - "prompt_name" names one of `prompts`;
// - otherwise "input_type" "query" (or "search_query") takes the prompt named
//   "query", "document" (or "search_document") the one named "document", else
//   "passage", when the model has it;
// - otherwise the `default_prompt_name`'s prompt; otherwise no prefix.
std::variant<std::string, PromptError> prompt_prefix(const std::optional<std::string>& prompt_name,
                                                     const std::optional<std::string>& input_type,
                                                     const std::map<std::string, std::string>& prompts,
                                                     const std::optional<std::string>& default_prompt_name);

// "query", "passage": the prompt names for an error message or a listing.
std::string prompt_names(const std::map<std::string, std::string>& prompts);

}  // namespace tavrin::pipelines
