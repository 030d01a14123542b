/*
 * Checks the life cycle of the shared environment and the log bridge, mostly through the records
 * that LogCapture collects. The environment is process-wide, so the tests depend on each other's
 * cleanup: each must end with no live handle, or the next would reuse the old environment and see
 * other names and counts. The bridge tests call custom_logger directly and need no environment at
 * all.
 */
#include "onnxruntime/src/environment.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "onnxruntime/src/test_util.h"

namespace tavrin::ort {
namespace {

using testing::LogCapture;
// Repeats the target string of environment.cpp, whose constant is local to that file; the two must
// stay equal.
constexpr std::string_view kEnv = "onnxruntime::environment";
constexpr std::string_view kBridge = "onnxruntime::onnxruntime";

TEST(Environment, BuildReuseAndRelease) {
  LogCapture logs;
  // Fails early if an earlier test left a handle alive, since the creation messages below would
  // then not appear.
  ASSERT_EQ(Environment::name(), "uninitialized");
  {
    auto first = Environment::builder().with_name("tavrin0").build();
    ASSERT_TRUE(first) << first.error();
    EXPECT_NE(first->env_ptr(), nullptr);
    EXPECT_EQ(Environment::name(), "tavrin0");
    EXPECT_TRUE(logs.contains(spdlog::level::debug, kEnv, "Environment not yet initialized, creating a new one."));
    EXPECT_TRUE(logs.contains(spdlog::level::debug, kEnv, "Environment created. env_ptr="));

    // Second and third builders share the runtime environment; their names are not applied.
    auto second = Environment::builder().with_name("tavrin1").build();
    auto third = Environment::builder().with_name("tavrin2").with_log_level(0).build();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->env_ptr(), first->env_ptr());
    EXPECT_EQ(third->env_ptr(), first->env_ptr());
    EXPECT_EQ(Environment::name(), "tavrin0");
    std::size_t reuse_warnings = 0;
    for (const auto& r : logs.records()) {
      // The comparison adds 0 or 1. The expected text carries tavrin0, the name of the live
      // environment, not the tavrin1 or tavrin2 that was asked for.
      reuse_warnings += r.level == spdlog::level::warn && r.target == kEnv &&
                        r.message.starts_with("Environment already initialized, reusing it. name=tavrin0 env_ptr=");
    }
    EXPECT_EQ(reuse_warnings, 2u);
    // Three handles plus the constant one for the singleton.
    EXPECT_EQ(Environment::global_arc_count(), 4u);

    Environment clone = first->clone();
    EXPECT_EQ(Environment::global_arc_count(), 5u);
    // A move transfers the claim, so the count stays at 5, where the clone had raised it from 4.
    Environment moved = std::move(clone);
    EXPECT_EQ(Environment::global_arc_count(), 5u);
    EXPECT_EQ(moved.env_ptr(), first->env_ptr());
    // Cleared as the last step in the block, so the records counted below come only from the
    // destructors at its end.
    logs.clear();
  }
  // Releasing happens only for the last handle.
  std::size_t drops = 0;
  std::size_t releases = 0;
  for (const auto& r : logs.records()) {
    drops += r.message.starts_with("Dropping the Environment. global_arc_count=");
    releases += r.message == "Releasing the Environment. global_arc_count=2";
  }
  // Five Environment objects are destroyed, but the moved-from clone is not live and logs nothing.
  // That leaves moved, third, second and first.
  EXPECT_EQ(drops, 4u);
  EXPECT_EQ(releases, 1u);
  EXPECT_EQ(Environment::name(), "uninitialized");
  // Only the singleton's constant one remains.
  EXPECT_EQ(Environment::global_arc_count(), 1u);

  // A later build creates a fresh runtime environment.
  logs.clear();
  // This handle lives until the test ends; its destructor then leaves the process without an
  // environment for the next test.
  auto again = Environment::builder().with_name("tavrin0").build();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(logs.contains(spdlog::level::debug, kEnv, "Environment not yet initialized, creating a new one."));
}

// Handles built and dropped on several threads at once: the last one out always releases.
TEST(Environment, ConcurrentBuildAndDrop) {
  LogCapture logs;  // keeps the reuse warnings off the console
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        auto env = Environment::builder().with_name("tavrin0").build();
        // A failed ASSERT returns only from this lambda, so the other threads go on and the join
        // below still works.
        ASSERT_TRUE(env);
        Environment copy = env->clone();
        // Holds whatever the other threads do, because copy and env are both live here. The count
        // itself is not checked inside the loop, as it depends on timing.
        EXPECT_NE(copy.env_ptr(), nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  // After 100 builds and 100 clones, one missed or doubled decrement would show up here.
  EXPECT_EQ(Environment::global_arc_count(), 1u);
  EXPECT_EQ(Environment::name(), "uninitialized");
}

TEST(Environment, DefaultsOfTheBuilder) {
  const EnvBuilder b = Environment::builder();
  EXPECT_EQ(b.name, "default");
  // Pins the number behind ORT_LOGGING_LEVEL_WARNING, since log_level is a plain int.
  EXPECT_EQ(b.log_level, 2);
}

TEST(CustomLogger, SeverityMapsToLevelAndMessageIsQuoted) {
  struct Case {
    OrtLoggingLevel severity;
    spdlog::level::level_enum level;
  };
  for (const Case& c :
       {Case{ORT_LOGGING_LEVEL_VERBOSE, spdlog::level::trace}, Case{ORT_LOGGING_LEVEL_INFO, spdlog::level::debug},
        Case{ORT_LOGGING_LEVEL_WARNING, spdlog::level::info}, Case{ORT_LOGGING_LEVEL_ERROR, spdlog::level::warn},
        Case{ORT_LOGGING_LEVEL_FATAL, spdlog::level::err}}) {
    LogCapture logs;
    // The blank after \x01 ends the hex escape; without it the letters c, a and f would be read as
    // further hex digits. The é is valid UTF-8, yet its two bytes are expected in escaped form.
    custom_logger(nullptr, c.severity, "Ort", "tavrin0", "graph.cc:12 Resolve", "say \"hi\"\n\x01 caf\xc3\xa9");
    const auto records = logs.records();
    // Scope entry, the record, scope exit.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].level, c.level);
    EXPECT_EQ(records[1].target, kBridge);
    EXPECT_EQ(records[1].message, "\"say \\\"hi\\\"\\n\\x01 caf\\xc3\\xa9\"");
    EXPECT_EQ(records[0].level, spdlog::level::trace);
    EXPECT_EQ(records[0].message,
              "onnxruntime{category=Ort file=graph.cc line_number=12 function=Resolve logid=tavrin0}: enter");
  }
}

// Each row leaves out or spoils one part of "file:line function". An empty location gives an empty
// file, while invalid UTF-8 is replaced by "unknown" before parsing and so ends up as the file
// name.
TEST(CustomLogger, CodeLocationDefaults) {
  struct Case {
    const char* location;
    const char* fields;
  };
  for (const Case& c : {
           Case{"file.cc:7 Func", "file=file.cc line_number=7 function=Func"},
           Case{"file.cc:7", "file=file.cc line_number=7 function=<unknown module>"},
           Case{"file.cc Func", "file=file.cc line_number=<unknown line number> function=Func"},
           Case{"", "file= line_number=<unknown line number> function=<unknown module>"},
           Case{"\xff\xfe", "file=unknown line_number=<unknown line number> function=<unknown module>"},
       }) {
    SCOPED_TRACE(c.location);
    LogCapture logs;
    // Sends both causes of the <unknown> default at once: a category that is not UTF-8 and a null
    // logid.
    custom_logger(nullptr, ORT_LOGGING_LEVEL_WARNING, "\xff", nullptr, c.location, "m");
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].message,
              std::string("onnxruntime{category=<unknown> ") + c.fields + " logid=<unknown>}: enter");
  }
}

}  // namespace
}  // namespace tavrin::ort
