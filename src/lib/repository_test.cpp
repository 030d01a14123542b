/*
 * Checks the repository client in two parts: progress marks, base address, cache folders and
 * version line first, then transfers against loopback addresses that refuse or stay silent.
 * Settings are changed through scoped environment variables, and the tests that touch the disk
 * work in temporary folders of their own. Printed messages are part of the contract, so standard
 * output is captured around calls that may print. The refusal cases rely on nothing listening on
 * loopback port 1.
 */
#include "src/lib/repository.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "src/lib/errors.h"
#include "src/lib/test_support.h"

namespace tavrin {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Each call returns only the new marks, so their sum must come to 50 whatever the step sizes. With
// a total of 7 the first byte is worth 50/7 = 7.14 marks, which rounds to 7; later calls add the
// distance to the next rounded position.
TEST(ProgressBar, DrawsExactlyFiftyMarksForAKnownTotal) {
  const struct {
    double total;
    std::vector<double> received;
  } cases[] = {
      {100, {0, 100}},
      {100, {1, 2, 3, 50, 51, 99, 100}},
      {7, {1, 2, 3, 4, 5, 6, 7}},
      {1'000'003, {0, 10, 10, 333'333, 333'333, 999'999, 1'000'003}},
      {10, {5, 20}},  // more than announced: held at the full bar
  };
  for (const auto& c : cases) {
    ProgressBar bar;
    int drawn = 0;
    for (double d : c.received) {
      const int marks = bar.advance(d, c.total);
      // A repeated byte count, such as the second 10 of 1,000,003, may add nothing but must not go
      // negative, since printed marks cannot be taken back.
      EXPECT_GE(marks, 0);
      drawn += marks;
    }
    EXPECT_EQ(drawn, ProgressBar::kWidth) << c.total;
    EXPECT_EQ(bar.finish(), 0);
  }
}

TEST(ProgressBar, RoundsHalvesAwayFromZero) {
  ProgressBar bar;
  EXPECT_EQ(bar.advance(1, 100), 1);  // 0.5 marks round to 1
  EXPECT_EQ(bar.advance(2, 100), 0);
  EXPECT_EQ(bar.advance(3, 100), 1);  // 1.5 rounds to 2
}

TEST(ProgressBar, UnknownTotalFillsOnlyAtTheEnd) {
  ProgressBar bar;
  EXPECT_EQ(bar.advance(5000, 0), 0);
  EXPECT_EQ(bar.advance(9000, 0), 0);
  EXPECT_EQ(bar.finish(), ProgressBar::kWidth);
  // finish() counts the marks it hands out as drawn, so a second call has none left.
  EXPECT_EQ(bar.finish(), 0);
}

TEST(Repository, ShortNameOrUrlAndBaseAddress) {
  // Clears any value from the surrounding shell, which would replace the base address and print a
  // line.
  ScopedEnv unset("TAVRIN_REPOSITORY", std::nullopt);
  const struct {
    std::string location;
    bool is_short_name;
  } cases[] = {
      {"deepset/roberta-base-squad2", true},
      {"https://example.org/m/x", false},
      {"user/http-model", false},  // plain substring test
      {"HTTPS://example.org/m", true},
  };
  // The substring test is case-sensitive, so the upper-case address counts as a short name.
  for (const auto& c : cases) EXPECT_EQ(get_repository_url(c.location).first, c.is_short_name) << c.location;

  testing::internal::CaptureStdout();
  const std::string builtin = get_repository_url("a/b").second;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(builtin.ends_with("/")) << builtin;

  {
    // An empty value counts as unset. The inner scopes restore the variable before the next case
    // starts.
    ScopedEnv empty("TAVRIN_REPOSITORY", "");
    EXPECT_EQ(get_repository_url("a/b").second, builtin);
  }
  {
    // The byte 0xff cannot occur in UTF-8; such a value falls back to the built-in base.
    ScopedEnv invalid("TAVRIN_REPOSITORY", "http://x/\xff/");
    EXPECT_EQ(get_repository_url("a/b").second, builtin);
  }
  ScopedEnv set("TAVRIN_REPOSITORY", "http://127.0.0.1:1/repo/");
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_repository_url("a/b").second, "http://127.0.0.1:1/repo/");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using model repo: \"http://127.0.0.1:1/repo/\"\n");
}

TEST(Repository, CacheRootFollowsXdgThenHome) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_CACHE_HOME", dir.path().string());
    EXPECT_EQ(cache_root(), dir.path());
    EXPECT_EQ(get_cache_path(), (dir.path() / "tavrin" / "latest-tavrin-version.txt").string());
  }
  ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(cache_root(), dir.path() / ".cache");
}

TEST(Repository, ModelCacheFolders) {
  TempDir dir;
  ScopedEnv xdg("XDG_CACHE_HOME", dir.path().string());
  const auto models = dir.path() / "tavrin" / "models";

  const std::string folder = prepare_model_cache("deepset/roberta-base-squad2");
  EXPECT_EQ(folder, (models / "deepset" / "roberta-base-squad2").string());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(get_filename_path("deepset/roberta-base-squad2", "config.json"),
            (models / "deepset" / "roberta-base-squad2" / "config.json").string());

  // The leading "./" is normalised away, so both spellings of a location share one folder.
  EXPECT_EQ(prepare_model_cache("./m/x"), (models / "m" / "x").string());
  EXPECT_EQ(get_filename_path("/abs/model", "tokenizer.json"), "/abs/model/tokenizer.json");

  // "a/../../escape" enters a, returns to models and then climbs to tavrin, so it would land in
  // tavrin/escape, the path checked for absence below.
  for (const char* outside : {"../escape", "a/../../escape", "/etc/model"}) {
    EXPECT_THROW(prepare_model_cache(outside), StartupError) << outside;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tavrin" / "escape"));

  // A file where the folder should be: the cache cannot be created.
  std::filesystem::create_directories(models / "blocked");
  { std::ofstream(models / "blocked" / "file") << "x"; }
  testing::internal::CaptureStdout();
  // blocked/file is a regular file, so no folder can be made beneath it; the reason is printed
  // before the exception leaves.
  EXPECT_THROW(prepare_model_cache("blocked/file/model"), StartupExit);
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("Could not create model cache directory!\n"));
}

TEST(Repository, VersionLine) {
  const std::string mine(version());
  EXPECT_EQ(mine, "0.9.9");
  EXPECT_EQ(user_agent(), "Tavrin v0.9.9");
  const struct {
    std::optional<std::string> content;
    std::string line;
  } cases[] = {
      {std::nullopt, "Your version: 0.9.9"},
      {"0.9.9", "Tavrin version: 0.9.9"},
      {"0.9.9\n", "Tavrin version: 0.9.9"},
      {"  1.0.0 \r\n", "Tavrin version: 0.9.9, Latest available version: 1.0.0"},
      {"0.1.0", "Tavrin version: 0.9.9, Latest available version: 0.1.0"},
      {"", "Your version: 0.9.9"},
      {"\x1b]0;owned\x07", "Your version: 0.9.9"},
      {"1.0\n2.0", "Your version: 0.9.9"},
      {"\xff", "Your version: 0.9.9"},
      {std::string(100, '9'), "Your version: 0.9.9"},
  };
  for (const auto& c : cases) {
    // Missing content is passed as a null pointer. Usable text that differs from the server's own
    // version is reported as the latest, even the lower 0.1.0, so the comparison is for equality
    // and not order. Control characters, an inner line break, invalid UTF-8 or a run of 100 digits
    // make the content unusable.
    EXPECT_EQ(version_line(c.content ? &*c.content : nullptr), c.line) << c.content.value_or("(none)");
  }
}

TEST(Repository, UnreachableServersFailQuietlyAndLeaveNoFile) {
  TempDir dir;
  const std::string target = (dir.path() / "file.json").string();
  EXPECT_FALSE(curl_check("http://127.0.0.1:1/config.json"));

  testing::internal::CaptureStdout();
  curl_download("http://127.0.0.1:1/config.json", target, true, true, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(std::filesystem::exists(target));

  testing::internal::CaptureStdout();
  curl_download("http://127.0.0.1:1/config.json", target, true, false, false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("An error occurred when trying to download \"http://127.0.0.1:1/config.json\"\n")) << out;
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Without force an existing file is kept and nothing is fetched.
  { std::ofstream(target) << "kept"; }
  testing::internal::CaptureStdout();
  // The address is unreachable and quiet is off, so an attempted transfer would have printed an
  // error; silence shows that none was made.
  curl_download("http://127.0.0.1:1/config.json", target, false, false, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(std::filesystem::exists(target));

  // The local file cannot be made: start-up stops.
  testing::internal::CaptureStdout();
  // The parent folder does not exist. This message is expected although quiet is on, unlike the
  // one for a failed transfer.
  EXPECT_THROW(curl_download("http://127.0.0.1:1/x", (dir.path() / "no" / "such" / "f").string(), true, true, false),
               StartupExit);
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("Failed to create file '"));
}

// A socket that listens and never answers: the kernel completes connections
// into its backlog, so a client connects and then hears nothing.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back; parallel runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Fatal assertions need a function returning void, which a constructor is not, so the
      // failure is recorded and construction goes on.
      ADD_FAILURE() << "no loopback socket";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/config.json"; }

 private:
  int fd_;
  unsigned port_ = 0;
};

TEST(Repository, ASilentServerIsLeftAfterTheStallWindowWithItsAddressNamed) {
  // Shortens the stall window from 600 seconds to one, the number the message must repeat.
  ScopedEnv stall("TAVRIN_STALL_SECONDS", "1");
  SilentServer server;
  TempDir dir;
  const std::string target = (dir.path() / "config.json").string();
  const auto start = std::chrono::steady_clock::now();

  testing::internal::CaptureStdout();
  EXPECT_FALSE(curl_check(server.url()));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No answer from \"" + server.url() + "\" for 1 seconds"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  curl_download(server.url(), target, true, false, false);
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("An error occurred when trying to download \"" + server.url() + "\"\n")) << out;
  EXPECT_NE(out.find("No answer from"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The two stalls take about a second each; the wide bound tolerates a slow machine yet still
  // rules out the default window.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tavrin
