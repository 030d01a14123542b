#pragma once
// The model repository client: where models come from, the per-user cache they
// go to, and the release check made at every start.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

// The server's own version ("0.9.9").
std::string_view version();
// "Tavrin v" + version, sent with every request.
std::string user_agent();

// (is short name, repository base address). Prints "Using model repo: ..." when
// TAVRIN_REPOSITORY overrides the built-in base.
std::pair<bool, std::string> get_repository_url(std::string_view location);
// Whether TAVRIN_REPOSITORY names a repository (set, non-empty, valid text): the
// repository protocol then serves short names; otherwise the Hugging Face Hub does.
bool repository_overridden();

// Every transfer gives up when connecting takes more than 30 seconds or when
// fewer than one byte a second arrives over the stall window (600 seconds, or
// TAVRIN_STALL_SECONDS); a transfer that keeps moving has no time limit.

// The stall window in seconds: TAVRIN_STALL_SECONDS when it is a whole number
// from 1 to 86400, else 600. The Hub client's transfers keep the same limits.
long stall_seconds();

// Whether the address answers with an HTTP status below 400. A server that
// stays silent is named in a message on standard output.
bool curl_check(const std::string& url);

// Fetches `url` into `path`. Failures are printed (unless quiet) and leave no
// file behind; an HTTP status of 400 or above counts as a failure. Problems with
// the local file throw StartupError.
void curl_download(const std::string& url, const std::string& path, bool force, bool quiet, bool progress);

// The 50-mark progress bar: given bytes so far and the total, gives how many
// new marks to draw. A total of 0 (unknown size) draws nothing until finish().
class ProgressBar {
 public:
  static constexpr int kWidth = 50;
  int advance(double received, double total);
  // Marks still missing once the transfer has completed.
  int finish();

 private:
  double fraction_ = 0;
  int drawn_ = 0;
};

// The user's cache directory: XDG_CACHE_HOME when absolute, else ~/.cache,
// else the system temporary directory.
std::filesystem::path cache_root();

// Creates tavrin/models/{location} below the cache root and gives its path.
// A location that would lead outside that folder throws StartupError.
std::string prepare_model_cache(std::string_view location);

// tavrin/models below the cache root, joined with `folder` and `file` (an
// absolute folder replaces the cache part). Creates nothing.
std::string get_filename_path(std::string_view folder, std::string_view file);

// tavrin/latest-tavrin-version.txt below the cache root.
std::string get_cache_path();

// Fetches the release server's version file and prints the version line.
void check_for_updates();

// The version line for a fetched version file's content (trimmed), or
// "Your version: ..." when there is nothing usable.
std::string version_line(const std::string* content);

}  // namespace tavrin
