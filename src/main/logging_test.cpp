/*
 * Checks the filter, the record layout, the request line and the hand-over from held to written
 * records. The filter and layout cases call functions that share no state and can run in any
 * order. The held-records case works on the process-wide log: it leaves its filter installed, and
 * its count of lost records assumes that nothing was held before it.
 */
#include "src/main/logging.h"

#include <gtest/gtest.h>

namespace tavrin::logging {
namespace {

TEST(LogFilter, DirectiveSyntax) {
  using spdlog::level::debug;
  using spdlog::level::err;
  using spdlog::level::info;
  using spdlog::level::trace;
  using spdlog::level::warn;
  struct Case {
    const char* entries;
    Level level;
    const char* target;
    bool enabled;
  };
  // Some rows rest on the sort: in "onnxruntime=trace,onnxruntime::session=warn" both entries
  // match the session target and the longer one refuses debug, while "onnxruntime::memory" matches
  // only the shorter and passes.
  const Case cases[] = {
      {"error", err, "tavrin::request", true},
      {"error", warn, "tavrin::request", false},
      {"", err, "x", true},
      {"", warn, "x", false},
      {"INFO", info, "tavrin::request", true},
      {"debug", debug, "onnxruntime::session", true},
      {"debug", trace, "onnxruntime::session", false},
      {"tavrin=info", info, "tavrin::request", true},
      {"tavrin=info", err, "onnxruntime::session", false},  // no directive matches
      {"info,onnxruntime=off", err, "onnxruntime::session", false},
      {"info,onnxruntime=off", info, "tavrin::request", true},
      {"warn,tavrin::request=info", info, "tavrin::request", true},
      {"warn,tavrin::request=info", info, "tavrin::other", false},
      {"onnxruntime=trace,onnxruntime::session=warn", debug, "onnxruntime::session", false},
      {"onnxruntime=trace,onnxruntime::session=warn", debug, "onnxruntime::memory", true},
      {"tavrin::request", trace, "tavrin::request", true},
      {" info , ", info, "x", true},
      {"x=nonsense", err, "y", true},  // the bad entry is dropped, leaving the default
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.entries).enabled(c.level, c.target), c.enabled) << c.entries << " " << c.target;
  }
  // Each message quotes the whole entry, in input order, and the valid "info" adds none.
  std::vector<std::string> warnings;
  LogFilter::parse("info,x=nonsense,a=b=c", &warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{"warning: invalid log filter entry 'x=nonsense', ignoring it",
                                                "warning: invalid log filter entry 'a=b=c', ignoring it"}));
}

// A null pointer stands for an unset variable; only then does the second argument count.
TEST(LogFilter, EnvironmentVariableWinsOverTheConfiguredLevel) {
  EXPECT_TRUE(filter_from("debug", "error").enabled(spdlog::level::debug, "tavrin::request"));
  EXPECT_FALSE(filter_from(nullptr, "error").enabled(spdlog::level::info, "tavrin::request"));
  EXPECT_TRUE(filter_from(nullptr, "info").enabled(spdlog::level::info, "tavrin::request"));
}

TEST(LogRecord, Layout) {
  // The 999 milliseconds must be dropped: rounding up would give 09:30:01.
  const auto when = std::chrono::sys_days{std::chrono::year{2022} / 5 / 4} + std::chrono::hours{9} +
                    std::chrono::minutes{30} + std::chrono::milliseconds{999};
  EXPECT_EQ(format_record(when, spdlog::level::info, "tavrin::request", "hello", false),
            "[2022-05-04T09:30:00Z INFO  tavrin::request] hello");
  EXPECT_EQ(format_record(when, spdlog::level::err, "t", "m", false), "[2022-05-04T09:30:00Z ERROR t] m");
  EXPECT_EQ(format_record(when, spdlog::level::warn, "t", "m", true),
            "\x1b[90m[\x1b[0m2022-05-04T09:30:00Z \x1b[33mWARN \x1b[0m t\x1b[90m]\x1b[0m m");
}

TEST(RequestLog, Line) {
  http::Request r;
  r.method = "GET";
  r.target = "/embeddings?text=a";
  r.version = "HTTP/1.1";
  r.peer = "127.0.0.1:41234";
  // The lower-case name must still be found as "User-Agent", and the quotes in its value must come
  // out escaped.
  r.headers = {{"user-agent", "curl/7.88 \"x\""}, {"Referer", "http://a/"}};
  const http::Response response{200, "application/json", "12345"};
  EXPECT_EQ(request_line(r, response, 0.0012345),
            "127.0.0.1:41234 \"GET /embeddings?text=a HTTP/1.1\" 200 5 \"http://a/\" \"curl/7.88 \\\"x\\\"\" 0.001234");
  // With no peer and no headers all three fields become "-", while an empty body still logs as 0.
  r.headers.clear();
  r.peer.clear();
  EXPECT_EQ(request_line(r, {404, "", ""}, 1.5), "- \"GET /embeddings?text=a HTTP/1.1\" 404 0 \"-\" \"-\" 1.500000");
}

// What start-up reports before the filter is known reaches the log once it is, through it,
// in order; beyond the bound only a count of what was lost.
TEST(LogRecord, RecordsBeforeSetUpAreHeldThenWrittenThroughTheFilter) {
  hold_records();
  log(spdlog::level::warn, "onnxruntime::session", "first");
  log(spdlog::level::debug, "onnxruntime::session", "filtered out");
  log(spdlog::level::info, "tavrin::main", "second");
  // Three records are held already, so 997 fillers reach the bound of 1000 and the last 3 are
  // dropped. At 7 bytes each they stay far below the byte bound.
  for (int i = 0; i < 1000; ++i) log(spdlog::level::trace, "x", "filler");
  ::testing::internal::CaptureStderr();
  // The filter applies only now: the debug and trace records took up room while held, but are not
  // written.
  set_up(LogFilter::parse("info"));
  log(spdlog::level::info, "tavrin::main", "after");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("filtered out"), std::string::npos);
  EXPECT_EQ(out.find("filler"), std::string::npos);
  const auto first = out.find("WARN  onnxruntime::session] first\n");
  const auto second = out.find("INFO  tavrin::main] second\n");
  const auto lost = out.find("WARN  tavrin::logging] 3 records made before logging was set up were not kept.\n");
  const auto after = out.find("INFO  tavrin::main] after\n");
  ASSERT_NE(first, std::string::npos) << out;
  // npos is the largest size_t, so a missing "second" would pass here but fail the next
  // comparison; the chain ends with the explicit check on "after".
  EXPECT_LT(first, second);
  EXPECT_LT(second, lost);
  EXPECT_LT(lost, after);
  EXPECT_NE(after, std::string::npos);

  // Written once: a second set-up has nothing held.
  ::testing::internal::CaptureStderr();
  set_up(LogFilter::parse("info"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tavrin::logging
