/*
 * Checks which source prompt_prefix takes its text from, and the errors it returns. Successful
 * cases go through the prefix helper, which unwraps the string; the error cases call prompt_prefix
 * directly and unpack the PromptError. Two prompt maps supply the contrasts the cases rely on.
 */
#include "src/pipelines/prompts.h"

#include <gtest/gtest.h>

namespace tavrin::pipelines {
namespace {

using Prompts = std::map<std::string, std::string>;
// Has no "document" entry, so document requests must reach "passage".
const Prompts kE5 = {{"query", "query: "}, {"passage", "passage: "}};
// Its "document" prompt is present but empty, which tells an empty prompt apart from a missing
// one.
const Prompts kInstruct = {{"query", "Instruct: find passages\nQuery: "}, {"document", ""}, {"topic", "topic: "}};

std::string prefix(const std::optional<std::string>& name, const std::optional<std::string>& type,
                   const Prompts& prompts, const std::optional<std::string>& fallback = std::nullopt) {
  auto result = prompt_prefix(name, type, prompts, fallback);
  // The streamed message is evaluated only when the check fails, so std::get does not throw on a
  // success.
  EXPECT_TRUE(std::holds_alternative<std::string>(result)) << std::get<PromptError>(result).message;
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "<error>";
}

TEST(Prompts, NameThenInputTypeThenDefault) {
  EXPECT_EQ(prefix("passage", std::nullopt, kE5), "passage: ");
  EXPECT_EQ(prefix("passage", "query", kE5), "passage: ");  // the name wins
  EXPECT_EQ(prefix(std::nullopt, "query", kE5), "query: ");
  EXPECT_EQ(prefix(std::nullopt, "search_query", kE5), "query: ");
  EXPECT_EQ(prefix(std::nullopt, "document", kE5), "passage: ");
  EXPECT_EQ(prefix(std::nullopt, "document", kInstruct), "");
  // The empty document prompt wins over the "topic" default.
  EXPECT_EQ(prefix(std::nullopt, "search_document", kInstruct, "topic"), "");
  EXPECT_EQ(prefix(std::nullopt, "document", {{"query", "q: "}}, "query"), "q: ");  // no document prompt: the default
  EXPECT_EQ(prefix(std::nullopt, std::nullopt, kInstruct, "topic"), "topic: ");
  EXPECT_EQ(prefix(std::nullopt, std::nullopt, kE5), "");
  EXPECT_EQ(prefix(std::nullopt, "query", {}), "");  // a model without prompts: input types change nothing
}

TEST(Prompts, UnknownNamesAndTypesAreRefusedNamingWhatIsKnown) {
  auto error = std::get<PromptError>(prompt_prefix("question", std::nullopt, kE5, std::nullopt));
  EXPECT_EQ(error.param, "prompt_name");
  // Names appear in map order, "passage" first, although kE5 lists "query" first.
  EXPECT_EQ(error.message, "'prompt_name' is \"question\"; this model's prompts are \"passage\", \"query\"");
  error = std::get<PromptError>(prompt_prefix("query", std::nullopt, {}, std::nullopt));
  EXPECT_EQ(error.message, "'prompt_name' is \"query\"; this model has no prompts");
  error = std::get<PromptError>(prompt_prefix(std::nullopt, "clustering", kE5, std::nullopt));
  EXPECT_EQ(error.param, "input_type");
}

}  // namespace
}  // namespace tavrin::pipelines
