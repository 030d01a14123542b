/*
 * Locates the per-user model cache, picks the repository and release servers, and fetches files
 * over HTTP with libcurl. curl_download is the path by which files reach the disk, while
 * curl_check only probes a URL. A folder must exist before something is downloaded into it, which
 * prepare_model_cache and check_for_updates see to for their own folders. Settings are read from
 * the environment on each call, so what calls share is the cache on disk. Local file and folder
 * errors mostly end in stop, which throws; a failed transfer returns normally, so callers must
 * look for the file themselves.
 */
#include "src/lib/repository.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/lib/curl_handles.h"
#include "src/lib/errors.h"
#include "src/lib/quoted.h"

#ifndef TAVRIN_VERSION
#error "TAVRIN_VERSION must be defined by the build"
#endif

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A transfer is given up when it moves fewer than one byte a second over the
// stall window, however long it has been running: a large model on a slow but
// steady link still arrives, a silent or trickling server is left.
constexpr long kStallSeconds = 600;
// Upper bound only: limit_transfer takes the smaller of this and the stall limit, so a stall
// setting of 10 also cuts connecting to 10 seconds.
constexpr long kConnectTimeoutSeconds = 30;
constexpr const char* kStallVariable = "TAVRIN_STALL_SECONDS";
constexpr long kMaxRedirects = 20;
// Only web transfers; a redirect must not reach file:// or other schemes.
constexpr const char* kProtocols = "http,https";
constexpr const char* kCacheFailure = "Could not create model cache directory!";

using CurlHandle = curl::Easy;

CurlHandle make_curl() { return curl::make_easy(); }

// Ignores what fclose returns, so curl_download releases the handle and closes it by hand where
// that result matters.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// An unset variable and an empty one both give an empty string; the callers treat the two alike,
// as not set.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Connection (TCP and TLS handshake) and stall limits shared by every transfer.
CURLcode limit_transfer(CURL* h, const std::function<void(CURLcode)>& report) {
  // Each option is tried even after one has failed, and the first error is returned. curl_check
  // relies on that return value, curl_download on `report`, which may be empty.
  const long stall = stall_seconds();
  CURLcode first = CURLE_OK;
  const auto set = [&](CURLcode code) {
    if (report) report(code);
    if (first == CURLE_OK) first = code;
  };
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(kConnectTimeoutSeconds, stall)));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall));
  return first;
}

// libcurl uses one timeout code for a slow connection and for a stalled transfer, so the text
// names both.
std::string stall_message(const std::string& url) {
  return fmt::format("No answer from {} for {} seconds (connection or stalled-transfer limit, {}); giving up",
                     quote_text(url), stall_seconds(), kStallVariable);
}

fs::path models_folder() { return cache_root() / "tavrin" / "models"; }

// Claiming the full count tells libcurl that the block was consumed. Without a callback it would
// write the body to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One per transfer, handed to both callbacks as their user pointer. `file` is borrowed from the
// handle in curl_download, which must stay open until the transfer ends.
struct DownloadState {
  std::FILE* file = nullptr;
  bool write_failed = false;
  ProgressBar bar;
};

// The flag lets curl_download tell a local write failure from a network one after libcurl has
// returned.
std::size_t write_block(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<DownloadState*>(user);
  const std::size_t bytes = size * count;
  if (std::fwrite(data, 1, bytes, state->file) != bytes) {
    state->write_failed = true;
    return 0;  // makes libcurl abort the transfer
  }
  return bytes;
}

// `total` is 0 while the size is unknown, and advance then draws nothing. A non-zero return would
// make libcurl abort the transfer.
int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* state = static_cast<DownloadState*>(user);
  const int marks = state->bar.advance(static_cast<double>(received), static_cast<double>(total));
  if (marks > 0) std::cout << std::string(static_cast<std::size_t>(marks), '|') << std::flush;
  return 0;
}

std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Prints and flushes before throwing, so the message is out whatever the handler of StartupExit
// does. An empty `detail` prints no second line.
[[noreturn]] void stop(const std::string& message, const std::string& detail) {
  std::cout << message << '\n';
  if (!detail.empty()) std::cout << detail << '\n';
  std::cout << std::flush;
  throw StartupExit(1);
}

// Trailing slashes are stripped because check_for_updates appends a path that begins with one.
std::string release_server() {
  std::string base = env("TAVRIN_RELEASE_SERVER");
  if (base.empty()) base = TAVRIN_DEFAULT_RELEASE_SERVER_URL;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

// The whole text must be a decimal number from 1 to 86400, one day. "90" gives 90; "90s", " 90",
// "0" and an empty value all fall back to 600 without a message.
long stall_seconds() {
  const std::string text = env(kStallVariable);
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 86400) {
    return kStallSeconds;
  }
  return value;
}

std::string_view version() { return TAVRIN_VERSION; }

std::string user_agent() { return std::string("Tavrin v") + TAVRIN_VERSION; }

// Makes the same test as get_repository_url, so the two must change together. A value that is not
// valid UTF-8 counts as no override.
bool repository_overridden() {
  const std::string base = env("TAVRIN_REPOSITORY");
  return !base.empty() && is_valid_utf8(base);
}

// Gives whether the location contains no "http", and the base URL to use. The override is returned
// as written, with any trailing slash kept, and is announced on each call.
std::pair<bool, std::string> get_repository_url(std::string_view location) {
  const bool is_short_name = location.find("http") == std::string_view::npos;
  std::string base = env("TAVRIN_REPOSITORY");
  if (!base.empty() && is_valid_utf8(base)) {
    std::cout << "Using model repo: " << quote_text(base) << std::endl;
    return {is_short_name, base};
  }
  return {is_short_name, TAVRIN_DEFAULT_REPOSITORY_URL};
}

// Sends a GET and drops the body. Redirects are not followed, so a 302 counts as present just as a
// 200 does, while a 404 gives false. Setup and transfer errors also give false; only a timeout
// prints a message.
bool curl_check(const std::string& url) {
  CurlHandle curl = make_curl();
  if (!curl) return false;
  CURL* h = curl.get();
  bool ok = true;
  ok &= curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  // The temporary string may die at the end of this line because libcurl copies string options.
  ok &= curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK;
  // Keeps libcurl from using signals for its timeouts, which would not mix with other threads.
  ok &= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body) == CURLE_OK;
  ok &= limit_transfer(h, nullptr) == CURLE_OK;
  if (!ok) return false;
  const CURLcode result = curl_easy_perform(h);
  if (result == CURLE_OPERATION_TIMEDOUT) std::cout << stall_message(url) << std::endl;
  if (result != CURLE_OK) return false;
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status < 400;
}

// Without `force` an existing file is kept and nothing is sent. `quiet` silences transfer errors
// only: local failures still print and throw through stop. The folder of `path` must already
// exist.
void curl_download(const std::string& url, const std::string& path, bool force, bool quiet, bool progress) {
  std::error_code ec;
  if (!force && fs::exists(path, ec)) return;

  // The transfer lands in a side file that replaces `path` only when complete,
  // so an interrupted download never looks like a cached model file.
  const std::string partial = path + ".part";
  // Opening with "wb" empties a side file left by an earlier run, so a transfer starts from the
  // first byte and is never resumed.
  FileHandle file(std::fopen(partial.c_str(), "wb"));
  if (!file) stop(fmt::format("Failed to create file '{}'", path), os_error({errno, std::generic_category()}));

  DownloadState state;
  state.file = file.get();
  // libcurl keeps pointers to this buffer and to `state`, so both are declared before the handle
  // and outlive it.
  char error_text[CURL_ERROR_SIZE] = {};
  const auto report = [&](CURLcode code) {
    if (code != CURLE_OK && !quiet) std::cout << curl_easy_strerror(code) << std::endl;
  };

  CurlHandle curl = make_curl();
  // Stays the reported result when no handle could be made.
  CURLcode result = CURLE_FAILED_INIT;
  if (curl) {
    CURL* h = curl.get();
    report(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
    report(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    report(curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str()));
    report(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    report(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    limit_transfer(h, report);
    // Unlike curl_check, a download follows redirects, up to kMaxRedirects of them.
    report(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    report(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects));
    report(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols));
    report(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols));
    // An error page must never be stored as a model file.
    report(curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L));
    report(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    report(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_block));
    report(curl_easy_setopt(h, CURLOPT_WRITEDATA, &state));
    report(curl_easy_setopt(h, CURLOPT_NOPROGRESS, progress ? 0L : 1L));
    if (progress) {
      report(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
      report(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state));
    }
    result = curl_easy_perform(h);
  }

  // Tested before the transfer result, since libcurl would report the abort as an error of its
  // own. The file is closed first, then removed, and the call ends by throwing.
  if (state.write_failed) {
    file.reset();
    fs::remove(partial, ec);
    if (progress) std::cout << '\n';
    stop(fmt::format("Failed to write to file '{}'", path), "");
  }
  // Closing flushes the last buffered bytes, so a full disk may show only here; both this and the
  // transfer must succeed before the rename.
  const bool closed = std::fclose(file.release()) == 0;
  if (result == CURLE_OK && closed) {
    fs::rename(partial, path, ec);
    if (ec) {
      fs::remove(partial, ec);
      stop(fmt::format("Failed to create file '{}'", path), os_error(ec));
    }
    if (progress) {
      // Fills the bar to its full width, also when the server never gave a size and no mark was
      // drawn.
      if (const int rest = state.bar.finish(); rest > 0) std::cout << std::string(static_cast<std::size_t>(rest), '|');
      std::cout << std::endl;
    }
    return;
  }

  if (!quiet) {
    // libcurl does not fill the error buffer for every failure, so an empty one falls back to the
    // general text for the code.
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    // A good result can reach this point only when closing the file failed.
    if (result == CURLE_OK) detail = "the file could not be written completely";
    if (result == CURLE_OPERATION_TIMEDOUT) detail = stall_message(url) + ": " + detail;
    std::cout << (progress ? "\n" : "") << "An error occurred when trying to download " << quote_text(url) << '\n'
              << detail << " (code " << static_cast<int>(result) << ")" << std::endl;
  } else if (progress) {
    std::cout << std::endl;
  }
  // remove gives false without an error when there is no such file, so only a real failure stops.
  // A file already at `path` from an earlier download is left as it was.
  if (!fs::remove(partial, ec) && ec) stop(fmt::format("Failed to remove file '{}'", partial), os_error(ec));
}

// Gives how many new marks to print, from the rounded positions before and after. If kWidth were
// 50, going from 0.10 to 0.14 would move from 5 to 7 and give 2. Printed marks cannot be taken
// back, so a falling fraction gives 0.
int ProgressBar::advance(double received, double total) {
  // Written as a negation so that a NaN total is turned away along with zero and negative ones.
  if (!(total > 0)) return 0;
  const double fraction = std::clamp(received / total, 0.0, 1.0);
  const auto before = static_cast<int>(std::round(fraction_ * kWidth));
  const auto after = static_cast<int>(std::round(fraction * kWidth));
  fraction_ = fraction;
  if (after <= before) return 0;
  drawn_ += after - before;
  return after - before;
}

// Gives the marks still missing and counts them as drawn, so a second call gives 0.
int ProgressBar::finish() {
  const int rest = kWidth - drawn_;
  drawn_ = kWidth;
  return rest > 0 ? rest : 0;
}

// Tries XDG_CACHE_HOME, then .cache under HOME, then .cache under the home folder in the password
// database, then the temporary folder. Relative values are passed over, since they would move the
// cache with the working directory.
fs::path cache_root() {
  const std::string xdg = env("XDG_CACHE_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  std::string home = env("HOME");
  if (home.empty() || !fs::path(home).is_absolute()) {
    home.clear();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fallback size.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A missing user entry is not an error: the call returns 0 and leaves `found` null. pw_dir
    // points into `buffer`, so it is copied into `home` while the buffer lives.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (!home.empty() && fs::path(home).is_absolute()) return fs::path(home) / ".cache";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

// Creates the folder for a location and gives its normalized path. "org/model" is accepted and
// "a/../b" becomes "b", but "../x" is refused with StartupError before anything is created. A
// folder that already exists is no error.
std::string prepare_model_cache(std::string_view location) {
  const fs::path models = models_folder().lexically_normal();
  const fs::path folder = (models / fs::path(location)).lexically_normal();
  // A location with ".." or a leading "/" must not place files outside the cache.
  const fs::path inside = folder.lexically_relative(models);
  if (inside.empty() || *inside.begin() == "..") {
    throw StartupError(
        fmt::format("the model location {} does not name a folder inside the model cache", quote_text(location)));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) stop(kCacheFailure, os_error(ec));
  return folder.string();
}

// Only composes the path: nothing is created, checked or normalized here.
std::string get_filename_path(std::string_view folder, std::string_view file) {
  return (models_folder() / fs::path(folder) / fs::path(file)).string();
}

std::string get_cache_path() { return (cache_root() / "tavrin" / "latest-tavrin-version.txt").string(); }

// A null `content` means that no answer was received and gives the short form, as does text that
// fails the checks below.
std::string version_line(const std::string* content) {
  const std::string mine(version());
  if (content) {
    std::string_view text = *content;
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    text = first == std::string_view::npos ? std::string_view() : text.substr(first);
    // For blank text find_last_not_of gives npos, and npos + 1 wraps to 0, so the result stays
    // empty.
    text = text.substr(0, text.find_last_not_of(" \t\r\n\f\v") + 1);
    // The file comes from the network and is echoed to a terminal: take only a
    // short, printable, single-line text as a version.
    const bool usable = !text.empty() && text.size() <= 64 && is_valid_utf8(text) &&
                        std::none_of(text.begin(), text.end(), [](char c) {
                          // Where char is signed, UTF-8 bytes above 0x7F would be negative and
                          // pass for control characters without this cast.
                          const auto u = static_cast<unsigned char>(c);
                          return u < 0x20 || u == 0x7F;
                        });
    if (usable) {
      // Versions are compared as text, not by order, so any difference is shown, even when the
      // published one is older.
      if (text == mine) return "Tavrin version: " + mine;
      return fmt::format("Tavrin version: {}, Latest available version: {}", mine, text);
    }
  }
  return "Your version: " + mine;
}

// Waits for the network before it returns. A failed fetch is not fatal and prints only the own
// version, but a cache folder that cannot be created stops the start.
void check_for_updates() {
  std::error_code ec;
  fs::create_directories(cache_root() / "tavrin", ec);
  if (ec) stop(kCacheFailure, os_error(ec));
  const std::string path = get_cache_path();
  // A failed fetch must leave no file, so a stale answer is never reported.
  fs::remove(path, ec);
  curl_download(release_server() + "/tavrin/latest-version.txt", path, true, true, false);

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cout << version_line(nullptr) << std::endl;
    return;
  }
  std::string content(4096, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  // A full buffer may hold only the beginning of a longer file, so 4096 bytes or more count as no
  // answer.
  const bool whole = in.gcount() < 4096;
  std::cout << version_line(whole ? &content : nullptr) << std::endl;
}

}  // namespace tavrin
