/*
 * Tests the core choice and the set description with fixed values, and bind_to_core by really
 * binding the test process and reading what it prints. The number of cores and the right to bind
 * depend on the machine, so the binding tests look for message prefixes and accept a reported bind
 * failure.
 */
#include "src/lib/binding.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Binding, ChoosesRequestedCoreOrTheLast) {
  // 7 of 8 is the last index that exists and 8 the first that does not; both give 7.
  const struct {
    std::uint64_t requested;
    unsigned count;
    unsigned chosen;
  } cases[] = {{3, 8, 3}, {0, 8, 0}, {7, 8, 7}, {8, 8, 7}, {1024, 8, 7}, {UINT64_MAX, 2, 1}, {5, 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(choose_core(c.requested, c.count), c.chosen) << c.requested;
}

TEST(Binding, DescribesSets) {
  EXPECT_EQ(describe_cpuset(std::string("0-7")), "Some(\"0-7\")");
  EXPECT_EQ(describe_cpuset(std::nullopt), "None");
}

// Runs in its own process (one per test), so pinning it harms nothing else.
TEST(Binding, VerboseBindReportsChoiceAndBothStates) {
  testing::internal::CaptureStdout();
  bind_to_core(1024, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Choosing Core "), std::string::npos) << out;
  EXPECT_NE(out.find(" from Cores 0.."), std::string::npos) << out;
  const auto before = out.find("Cpu Binding before explicit bind: ");
  const auto after = out.find("Cpu Binding after explicit bind: ");
  ASSERT_NE(before, std::string::npos) << out;
  ASSERT_NE(after, std::string::npos) << out;
  EXPECT_LT(before, after);
  EXPECT_NE(out.find("Cpu Location before explicit bind: "), std::string::npos) << out;
  EXPECT_NE(out.find("Cpu Location after explicit bind: "), std::string::npos) << out;
  // Exactly one of the two outcomes must be reported; on bools, != is true only when one holds and
  // the other does not.
  const bool bound = out.find("Correctly bound to core ") != std::string::npos;
  const bool failed = out.find("Failed to bind: ") != std::string::npos;
  EXPECT_TRUE(bound != failed) << out;
}

TEST(Binding, QuietBindPrintsNothingUnlessItFails) {
  testing::internal::CaptureStdout();
  bind_to_core(0, false);
  const std::string out = testing::internal::GetCapturedStdout();
  // A quiet success prints nothing, so the only text allowed is the bind failure line.
  EXPECT_TRUE(out.empty() || out.starts_with("Failed to bind: ")) << out;
}

}  // namespace
}  // namespace tavrin
