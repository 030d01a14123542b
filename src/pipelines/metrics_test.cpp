/*
 * Values are recorded into histograms and registries, and most checks are made on the rendered
 * text, as a scraper would see it. parse() turns that text into a map of samples and a list of
 * family declarations, and itself fails the test when a series is repeated or sits under the wrong
 * family. Most tests build their own Registry. The Hooks test instead installs one for the whole
 * process, so it depends on nothing having been activated before it runs.
 */
#include "src/pipelines/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace tavrin::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "name{labels}" -> value for every sample line; families in order of their TYPE lines.
struct Scrape {
  std::map<std::string, std::string> samples;
  std::vector<std::string> types;
};

// Remembers the family of the last TYPE line and requires later samples to begin with that name.
// It is a prefix check because a histogram's samples carry suffixes such as `_bucket`, `_sum` and
// `_count`.
Scrape parse(const std::string& text) {
  Scrape scrape;
  std::istringstream in(text);
  std::string declared;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // "# TYPE " is 7 characters long, so "# TYPE x counter" leaves "x" in `declared`, while
      // `types` receives "x counter".
      declared = line.substr(7, line.find(' ', 7) - 7);
      scrape.types.push_back(line.substr(7));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank; searching from the left would cut a key whose label value
    // contains a blank.
    const auto blank = line.rfind(' ');
    const std::string key = line.substr(0, blank);
    EXPECT_EQ(key.rfind(declared, 0), 0u) << "sample outside its family: " << line;
    // emplace() leaves an existing key alone and returns false in `.second`, which is how a series
    // rendered twice is noticed.
    EXPECT_TRUE(scrape.samples.emplace(key, line.substr(blank + 1)).second) << "duplicate series: " << line;
  }
  return scrape;
}

TEST(Histogram, BucketsAreCumulativeAndUpperBoundsInclusive) {
  Histogram h({0.5, 1, 2});
  // 0.1 and 0.5 fall within the first bound (2), 0.7 within 1 (3) and 2.0 within 2 (4). 3.0 and
  // 100.0 exceed every bound and show only in the extra last entry, which therefore equals the
  // total of 6.
  for (const double v : {0.1, 0.5, 0.7, 2.0, 3.0, 100.0}) h.observe(v);
  const auto snap = h.snapshot();
  EXPECT_EQ(snap.cumulative, (std::vector<std::uint64_t>{2, 3, 4, 6}));
  EXPECT_DOUBLE_EQ(snap.sum, 106.3);
}

TEST(Registry, CountsRequestsByRouteAndStatusWithUnknownPathsAsOther) {
  // "/embeddings" is listed twice on purpose: it must still yield a single series, otherwise
  // parse() reports a duplicate.
  Registry registry({"/embeddings", "/embeddings/", "/embeddings", "/healthcheck"}, "m", "embeddings");
  registry.record_request("/embeddings", 200, 0.002, 10, 100);
  registry.record_request("/embeddings", 200, 0.004, 5, 50);
  registry.record_request("/embeddings", 401, 0.0, 0, 40);
  registry.record_request("/healthcheck", 200, 0.0, 0, 0);
  // Byte totals span all routes, unknown ones included: 10+5+7 = 22 bytes in and 100+50+40 = 190
  // out. In the "/embeddings" histogram, 0.002 and 0.0 fit under 0.0025 while 0.004 does not,
  // hence 2 there and 3 under "+Inf".
  registry.record_request("/no/such/route?x", 404, 0.0, 7, 0);
  registry.record_request("/etc/passwd", 404, 0.0, 0, 0);

  const auto scrape = parse(registry.render());
  const std::map<std::string, std::string> expected = {
      {"tavrin_requests_total{route=\"/embeddings\",status=\"200\"}", "2"},
      {"tavrin_requests_total{route=\"/embeddings\",status=\"401\"}", "1"},
      {"tavrin_requests_total{route=\"/healthcheck\",status=\"200\"}", "1"},
      {"tavrin_requests_total{route=\"other\",status=\"404\"}", "2"},
      {"tavrin_request_duration_seconds_count{route=\"/embeddings\"}", "3"},
      {"tavrin_request_duration_seconds_sum{route=\"/embeddings\"}", "0.006"},
      {"tavrin_request_duration_seconds_bucket{route=\"/embeddings\",le=\"0.0025\"}", "2"},
      {"tavrin_request_duration_seconds_bucket{route=\"/embeddings\",le=\"+Inf\"}", "3"},
      {"tavrin_request_bytes_total", "22"},
      {"tavrin_response_bytes_total", "190"},
      {"tavrin_model_info{model=\"m\",pipeline=\"embeddings\"}", "1"},
  };
  for (const auto& [key, value] : expected) {
    // at() throws on a missing key, so this assertion comes first and names the absent series.
    ASSERT_TRUE(scrape.samples.count(key)) << key;
    EXPECT_EQ(scrape.samples.at(key), value) << key;
  }
  // A route never asked for has no series; every family is declared once.
  EXPECT_FALSE(scrape.samples.count("tavrin_request_duration_seconds_count{route=\"/embeddings/\"}"));
  for (const char* family : {"tavrin_requests_total counter", "tavrin_request_duration_seconds histogram",
                             "tavrin_inference_seconds histogram", "tavrin_tokenization_seconds histogram",
                             "tavrin_windows_per_request histogram", "tavrin_tokens_per_request histogram",
                             "tavrin_session_wait_seconds histogram", "tavrin_open_connections gauge",
                             "process_resident_memory_bytes gauge", "process_start_time_seconds gauge"}) {
    // The entries hold name and kind together, so a family declared with another kind counts as 0.
    // Several of these histograms received no values here and must be declared all the same.
    EXPECT_EQ(std::count(scrape.types.begin(), scrape.types.end(), family), 1) << family;
  }
}

TEST(Registry, ProcessFactsAreReadFromTheSystem) {
  Registry registry({}, "m", "p");
  registry.set_open_connections(3);
  const auto scrape = parse(registry.render());
  EXPECT_EQ(scrape.samples.at("tavrin_open_connections"), "3");
  const double resident = std::stod(scrape.samples.at("process_resident_memory_bytes"));
  EXPECT_GT(resident, 1e6);
  // Where the kernel gives a proportional set size, it is a share of the resident pages.
  if (std::filesystem::exists("/proc/self/smaps_rollup")) {
    // Once the kernel file exists this sample is mandatory, since at() throws without it; the
    // file-backed share below is compared only if it was rendered.
    const double proportional = std::stod(scrape.samples.at("process_proportional_memory_bytes"));
    EXPECT_GT(proportional, 1e5);
    EXPECT_LE(proportional, resident * 1.5);  // read a moment apart: allow for growth
    if (scrape.samples.count("process_proportional_file_memory_bytes")) {
      EXPECT_LE(std::stod(scrape.samples.at("process_proportional_file_memory_bytes")), proportional);
    }
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = std::stod(scrape.samples.at("process_start_time_seconds"));
  // The start time must lie within the last 24 hours, with one second of tolerance towards the
  // future.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);
}

TEST(Registry, LabelValuesAreEscaped) {
  // The label value is C:\models\"odd", a line break, then name. Rendering must double each
  // backslash, put a backslash before each quote and write the line break as backslash and n,
  // because a raw one would split the sample line.
  Registry registry({}, "C:\\models\\\"odd\"\nname", "embeddings");
  EXPECT_THAT(registry.render(), HasSubstr("tavrin_model_info{model=\"C:\\\\models\\\\\\\"odd\\\"\\nname\","));
}

TEST(Registry, DistinctStatusesBeyondTheSlotsFoldIntoOther) {
  Registry registry({"/r"}, "m", "p");
  // Twenty different statuses are recorded once each. The expected 4 under "other" means that
  // sixteen keep a series of their own.
  for (unsigned status = 200; status < 220; ++status) registry.record_request("/r", status, 0, 0, 0);
  const auto scrape = parse(registry.render());
  EXPECT_EQ(scrape.samples.at("tavrin_requests_total{route=\"/r\",status=\"200\"}"), "1");
  EXPECT_EQ(scrape.samples.at("tavrin_requests_total{route=\"/r\",status=\"other\"}"), "4");
}

TEST(Registry, ConcurrentRecordingLosesNothing) {
  Registry registry({"/a"}, "m", "p");
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      // Threads 0 and 2 record status 200, threads 1 and 3 status 201, so each status gets 2 ×
      // 20000 = 40000 while all four threads compete for the same route's histogram and byte
      // counters.
      for (int i = 0; i < 20000; ++i) registry.record_request("/a", 200 + (t % 2), 0.001, 1, 2);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto scrape = parse(registry.render());
  EXPECT_EQ(scrape.samples.at("tavrin_requests_total{route=\"/a\",status=\"200\"}"), "40000");
  EXPECT_EQ(scrape.samples.at("tavrin_requests_total{route=\"/a\",status=\"201\"}"), "40000");
  EXPECT_EQ(scrape.samples.at("tavrin_request_bytes_total"), "80000");
  EXPECT_EQ(scrape.samples.at("tavrin_request_duration_seconds_count{route=\"/a\"}"), "80000");
}

// Stands in for tokenizer output split into windows: the outer index is the window, the next one
// the row within it. FakeText below lacks the window level and counts as one window.
struct FakeWindows {
  std::vector<std::vector<std::vector<std::int64_t>>> inputs;
};
struct FakeText {
  std::vector<std::vector<std::int64_t>> inputs;
};

// The process-wide switch can only be turned on, so off and on are one test.
TEST(Hooks, RecordOnlyOnceActivated) {
  // Stops the test at once if a registry is already active, since the first half would then no
  // longer cover the switched-off state.
  ASSERT_EQ(active(), nullptr);
  std::mutex mutex;
  {
    auto lock = lock_timed(mutex);
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_EQ(timed_run([] { return 7; }), 7);

  // The registry is handed over here, so later checks reach it through active().
  activate(std::make_unique<Registry>(std::vector<std::string>{}, "m", "p"));
  Registry& registry = *active();
  {
    auto lock = lock_timed(mutex);
    EXPECT_TRUE(lock.owns_lock());
  }
  // Two windows with first rows of 3 and 2 tokens, then one text of 4, give 3 windows and 9
  // tokens. The rows of zeros are not counted; with them the sum would be 14.
  const auto windows = timed_tokenization([] { return FakeWindows{{{{1, 2, 3}, {0, 0, 0}}, {{4, 5}, {0, 0}}}}; });
  EXPECT_EQ(windows.inputs.size(), 2u);
  timed_tokenization([] { return FakeText{{{1, 2, 3, 4}}}; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(timed_run([] { return 7; }), 7);

  const auto scrape = parse(registry.render());
  // lock_timed() ran twice and timed_run() four times, but the counts are 1 and 3: calls made
  // before activation leave no trace.
  EXPECT_EQ(scrape.samples.at("tavrin_session_wait_seconds_count"), "1");
  EXPECT_EQ(scrape.samples.at("tavrin_tokenization_seconds_count"), "2");
  EXPECT_EQ(scrape.samples.at("tavrin_inference_seconds_count"), "3");
  EXPECT_EQ(scrape.samples.at("tavrin_windows_per_request_sum"), "3");
  EXPECT_EQ(scrape.samples.at("tavrin_windows_per_request_bucket{le=\"1\"}"), "1");
  EXPECT_EQ(scrape.samples.at("tavrin_tokens_per_request_sum"), "9");
  EXPECT_THAT(registry.render(), Not(HasSubstr("nan")));
}

}  // namespace
}  // namespace tavrin::metrics
