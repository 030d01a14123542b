/*
 * Turns a Hugging Face Hub model name or address into a local folder the server can open.
 * classify_location tells Hub models from paths and other addresses. prepare then resolves the
 * revision to a commit, from the cache or the Hub, and build does the rest: plan_files picks the
 * ONNX files, a Fetcher brings missing ones into the shared Hugging Face cache, and write_served
 * links them into a folder of their own beside a rewritten config.json. The commit ties the steps
 * together, because snapshot, served folder and downloads are all addressed by it. Refusals and
 * failed downloads end as StartupError, worded by Messages where the Hub or the cache is the
 * cause.
 */
#include "src/lib/hub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/lib/cpu_features.h"
#include "src/lib/errors.h"
#include "src/lib/export_config.h"
#include "src/lib/hub_cache.h"
#include "src/lib/hub_http.h"
#include "src/lib/model_config.h"
#include "src/lib/onnx_external_data.h"
#include "src/lib/quoted.h"
#include "src/lib/repository.h"
#include "src/lib/sha256.h"

namespace tavrin::hub {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kRevisionInfoLimit = std::size_t{64} << 20;  // file lists of very large repositories
// One budget per file, shared by three kinds of retry in Fetcher::download: a rejected range, a
// cut connection and a transfer that ended short.
constexpr int kTransferAttempts = 3;
constexpr std::size_t kListedNames = 12;
// The words and instruction sets int8 exports are named with: model_quantized.onnx,
// model_qint8_avx512_vnni.onnx, vision_model_int8.onnx ...
constexpr std::array<const char*, 5> kInt8Words = {"quantized", "int8", "uint8", "quint8", "qint8"};
// The order matters twice: int8_file ranks variants made for other processors by their position
// here, and a suffix that is not in the list keeps a file from being considered.
constexpr std::array<const char*, 4> kInstructionSets = {"avx512_vnni", "avx512", "avx2", "arm64"};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Only "~" itself and "~/..." are expanded; "~user/x" comes back unchanged, as does any path when
// HOME is unset or empty.
fs::path expand_home(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    const std::string home = env("HOME");
    // The min covers the bare "~": its length is 1, and substr(2) on it would throw
    // std::out_of_range. For "~/models" the cut at 2 leaves "models", which is relative; "/models"
    // would replace the home folder when joined.
    if (!home.empty()) return fs::path(home) / path.substr(std::min<std::size_t>(2, path.size()));
  }
  return path;
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Case does not matter, so "yes", "True" and "on" count as set. Everything else, including an
// empty value and "0", is false.
bool truthy(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

// Accepts the bytes 0x21 to 0x7E, so a space, a line break inside the token or any non-ASCII byte
// rejects it. The caller trims first, which means a trailing newline in a token file does no harm.
bool is_token_text(const std::string& token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

std::string short_commit(const std::string& commit) { return commit.substr(0, 7); }

// For error messages: 15 names print as the first 12 followed by " and 3 more", and an empty list
// as "no files".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kListedNames; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kListedNames) out += fmt::format(" and {} more", names.size() - kListedNames);
  return out.empty() ? std::string("no files") : out;
}

bool has(const std::vector<std::string>& files, const std::string& name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

// Keeps the trailing slash, so a file name can be appended directly: "onnx/model.onnx" gives
// "onnx/", and a file in the root gives an empty string.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symlinks, so a snapshot link whose blob was deleted counts as absent and ensure goes on
// to fetch the file. An error while looking counts as absent too.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// ---- choosing the files ----------------------------------------------------------------

// One ONNX file a role may take, with its rank (lower is better).
struct Candidate {
  std::string path;
  std::size_t rank = 0;
  std::string instruction_set;  // of an int8 variant named for one
};

std::optional<Candidate> best(std::vector<Candidate> found) {
  if (found.empty()) return std::nullopt;
  // min_element returns the first of equal ranks, so a tie goes to the candidate that was found
  // first.
  return *std::min_element(found.begin(), found.end(),
                           [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
}

// The float file of a role: the server's own name first, then base.onnx and
// base_optimized.onnx, each in the repository's root before onnx/.
std::optional<Candidate> float_file(const std::vector<std::string>& files, const std::string& base,
                                    const std::string& server_name) {
  std::vector<std::string> names;
  if (!server_name.empty()) names.push_back(server_name);
  names.push_back(base + ".onnx");
  names.push_back(base + "_optimized.onnx");
  // The name is the outer loop, so a better name in onnx/ beats a lesser one in the root:
  // onnx/model-optimized.onnx is taken before model.onnx when the former is the server's own name.
  for (const auto& name : names) {
    for (const char* dir : {"", "onnx/"}) {
      if (has(files, dir + name)) return Candidate{dir + name, 0, {}};
    }
  }
  return std::nullopt;
}

// The int8 file of a role: variants named for this CPU's instruction sets in
// `preference` order, then the plain int8 names, then variants made for others.
std::optional<Candidate> int8_file(const std::vector<std::string>& files, const std::string& base,
                                   const std::string& server_name, const std::vector<std::string>& preference) {
  std::vector<Candidate> found;
  // Ranks are group * 1024 + order, and a lower one wins. Groups 1 to preference.size() are this
  // processor's instruction sets, plain + 1 holds the names without one, and plain + 2 upwards the
  // variants for other processors. The largest order is (4 * 2 + 1) * 16 = 144, so it cannot spill
  // into the next group.
  const std::size_t plain = preference.size() + 1;
  for (std::size_t d = 0; d < 2; ++d) {
    const std::string dir = d == 0 ? "" : "onnx/";
    // The server's own name gets rank 0 in the root and 1 in onnx/, below the 1024 at which the
    // other groups start, so it wins whenever it exists.
    if (!server_name.empty() && has(files, dir + server_name)) found.push_back({dir + server_name, d, {}});
    for (const auto& file : files) {
      if (!file.starts_with(dir) || !file.ends_with(".onnx")) continue;
      const std::string name = file.substr(dir.size());
      // The pass for the root has an empty dir that matches every path, so names that still hold a
      // slash are dropped here; otherwise files in onnx/ would be ranked as if they lay in the
      // root.
      if (name.find('/') != std::string::npos || !name.starts_with(base + "_")) continue;
      // Cuts out what stands between "base_" and ".onnx" (5 characters): model_qint8_avx2.onnx
      // with base "model" has 21 characters, 21 - 5 - 1 - 5 = 10, which gives "qint8_avx2".
      const std::string tail = name.substr(base.size() + 1, name.size() - base.size() - 1 - 5);
      for (std::size_t w = 0; w < kInt8Words.size(); ++w) {
        const std::string word = kInt8Words[w];
        const std::size_t order = (w * 2 + d) * 16;  // words, then root before onnx/
        if (tail == word) {
          found.push_back({file, (plain + 1) * 1024 + order, {}});
          continue;
        }
        // The word must be followed by an underscore and the rest must equal a known instruction
        // set. So "uint8_avx2" is not taken for "int8", "avx512_vnni" is not taken for "avx512",
        // and a name such as model_quantized_v2.onnx is skipped.
        if (!tail.starts_with(word + "_")) continue;
        const std::string isa = tail.substr(word.size() + 1);
        const auto known = std::find(kInstructionSets.begin(), kInstructionSets.end(), isa);
        if (known == kInstructionSets.end()) continue;
        const auto wanted = std::find(preference.begin(), preference.end(), isa);
        // With the preference avx512_vnni, avx512, avx2 (plain = 4),
        // onnx/model_qint8_avx512_vnni.onnx gets 1 * 1024 + 144 = 1168, onnx/model_quantized.onnx
        // gets 5 * 1024 + 16 = 5136, and onnx/model_qint8_arm64.onnx gets (4 + 2 + 3) * 1024 + 144
        // = 9360. The first is chosen; the last is used only when nothing better exists.
        const std::size_t group = wanted != preference.end()
                                      ? static_cast<std::size_t>(wanted - preference.begin()) + 1
                                      : plain + 2 + static_cast<std::size_t>(known - kInstructionSets.begin());
        found.push_back({file, group * 1024 + order, isa});
      }
    }
  }
  return best(std::move(found));
}

// Ends an error message with the commands that produce a folder the server accepts. The slash of
// the repository name becomes "--", so "owner/model" suggests the folders owner--model-onnx and
// owner--model.
std::string export_advice(const std::string& repo) {
  std::string folder;
  for (const char c : repo) folder += c == '/' ? std::string("--") : std::string(1, c);
  return fmt::format(
      "export it with `optimum-cli export onnx --model {} {}-onnx/`, then serve the folder that "
      "`tavrin-import {}-onnx/ {}/` writes",
      repo, folder, folder, folder);
}

// ---- the revision's file list ---------------------------------------------------------

struct FileInfo {
  // Empty when the list gives no size; the download then shows no total and its length is not
  // checked.
  std::optional<std::uint64_t> size;
  std::string etag;    // the blob's name when the list gives it
  // Empty for files without an LFS entry; only a file with a value here has its content checked
  // after the download.
  std::string sha256;  // of large (LFS) files
};

struct RevisionInfo {
  std::string commit;
  std::map<std::string, FileInfo> files;
  // The map keeps names sorted, so the list handed to plan_files does not depend on the order of
  // the Hub's answer.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, info] : files) out.push_back(name);
    return out;
  }
};

// Returns nothing when the answer as a whole is unusable: not JSON, no valid commit in "sha", or
// no "siblings" array. A single malformed entry is only skipped, so it surfaces later as a file
// the repository does not list.
std::optional<RevisionInfo> parse_revision_info(const std::string& text) {
  Json json;
  try {
    json = Json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!json.is_object() || !json.contains("sha") || !json["sha"].is_string()) return std::nullopt;
  RevisionInfo info;
  info.commit = json["sha"].get<std::string>();
  if (!is_commit_hash(info.commit)) return std::nullopt;
  const auto siblings = json.find("siblings");
  if (siblings == json.end() || !siblings->is_array()) return std::nullopt;
  for (const Json& entry : *siblings) {
    if (!entry.is_object() || !entry.contains("rfilename") || !entry["rfilename"].is_string()) continue;
    const std::string name = entry["rfilename"].get<std::string>();
    if (!is_safe_location(name)) continue;  // names that would leave the snapshot folder are ignored
    FileInfo file;
    if (const auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned()) {
      file.size = size->get<std::uint64_t>();
    }
    if (const auto blob = entry.find("blobId"); blob != entry.end() && blob->is_string()) {
      file.etag = blob->get<std::string>();
    }
    if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
      if (const auto sha = lfs->find("sha256");
          sha != lfs->end() && sha->is_string() && is_sha256(sha->get<std::string>())) {
        file.sha256 = sha->get<std::string>();
        // For a large file the cache names the blob by its sha256, so this replaces the blobId
        // read above. The size in the LFS entry likewise takes precedence over the outer one.
        file.etag = file.sha256;
      }
      if (const auto size = lfs->find("size"); size != lfs->end() && size->is_number_unsigned()) {
        file.size = size->get<std::uint64_t>();
      }
    }
    // An ETag in neither hash form is dropped instead of being used as a blob name. The empty
    // value makes ensure ask the Hub with a HEAD request.
    if (!file.etag.empty() && !is_commit_hash(file.etag) && !is_sha256(file.etag)) file.etag.clear();
    info.files.emplace(name, std::move(file));
  }
  return info;
}

// ---- messages -------------------------------------------------------------------------

// The Hub's own short explanation of a refusal, when it gives a printable one.
std::string hub_says(const Response& r) {
  // The header is preferred. Without it the "error" string of a JSON body is used, and a body that
  // is not JSON serves as the text itself if it has at most 200 bytes, which keeps whole HTML
  // pages out of the message.
  std::string text = r.header("x-error-message");
  if (text.empty()) {
    try {
      const Json body = Json::parse(r.body);
      if (body.is_object() && body.contains("error") && body["error"].is_string()) text = body["error"];
    } catch (const nlohmann::json::exception&) {
      if (r.body.size() <= 200) text = r.body;
    }
  }
  text = trim(text);
  // Text from the network goes to the terminal and the logs, so anything with control characters,
  // invalid UTF-8 or more than 200 bytes is left out entirely. Trimming has already removed a
  // final newline, which would otherwise disqualify the text.
  const bool printable = !text.empty() && text.size() <= 200 && is_valid_utf8(text) &&
                         std::none_of(text.begin(), text.end(), [](char c) {
                           const auto u = static_cast<unsigned char>(c);
                           return u < 0x20 || u == 0x7F;
                         });
  return printable ? fmt::format(" (the Hub says: {})", quote_text(text)) : std::string();
}

// Turns each kind of refusal into a StartupError that says what the user can do. Its methods do
// not return, and callers rely on that: they have no return or else after a call. It holds
// references, so the settings and the location must outlive it.
class Messages {
 public:
  Messages(const Settings& settings, const Location& location) : settings_(settings), location_(location) {}

  [[noreturn]] void unreachable(const Response& r) const {
    throw StartupError(
        fmt::format("cannot reach the Hugging Face Hub at {}: {}; HF_HUB_OFFLINE=1 serves only what "
                    "the cache holds",
                    settings_.endpoint, r.error));
  }
  [[noreturn]] void no_repository(const Response& r) const {
    throw StartupError(fmt::format("there is no model {} on the Hugging Face Hub ({}){}", quote_text(location_.repo),
                                   settings_.endpoint, hub_says(r)));
  }
  [[noreturn]] void no_revision(const Response& r) const {
    throw StartupError(fmt::format("{} has no revision {} on the Hugging Face Hub ({}): name a branch, tag or commit{}",
                                   quote_text(location_.repo), quote_text(location_.revision), settings_.endpoint,
                                   hub_says(r)));
  }
  [[noreturn]] void no_access(const Response& r) const {
    // The gated case comes first because its remedy differs: a token alone does not help until the
    // account has accepted the conditions.
    if (r.header("x-error-code") == "GatedRepo") {
      throw StartupError(
          fmt::format("{} is gated on the Hugging Face Hub (HTTP {}): accept its conditions at {}/{} "
                      "and set HF_TOKEN to a token of that account",
                      quote_text(location_.repo), r.status, settings_.endpoint, location_.repo));
    }
    if (settings_.token) {
      throw StartupError(
          fmt::format("the Hugging Face Hub ({}) refused access to {} (HTTP {}){}: the token from {} "
                      "cannot read it; set HF_TOKEN to one that can",
                      settings_.endpoint, quote_text(location_.repo), r.status, hub_says(r), token_source()));
    }
    throw StartupError(
        fmt::format("the Hugging Face Hub ({}) refused access to {} (HTTP {}){}: it is private, gated "
                    "or missing; set HF_TOKEN to a token that can read it",
                    settings_.endpoint, quote_text(location_.repo), r.status, hub_says(r)));
  }
  [[noreturn]] void failed_file(const std::string& path, const Response& r) const {
    if (r.status <= 0) {
      throw StartupError(
          fmt::format("the download of {} from {} failed: {}", path, quote_text(location_.repo), r.error));
    }
    // A file request may end at another host after a redirect. A 401 or 403 from there says
    // nothing about access to the repository, so only the Hub's own refusals go on to no_access.
    const bool storage = origin_of(r.url) != origin_of(settings_.endpoint);
    if (!storage && (r.status == 401 || r.status == 403)) no_access(r);
    throw StartupError(fmt::format("the {} answered HTTP {} for {} of {}{}",
                                   storage ? "storage host " + quote_text(origin_of(r.url)) : "Hugging Face Hub",
                                   r.status, path, quote_text(location_.repo), hub_says(r)));
  }
  // Only the cache can serve (HF_HUB_OFFLINE, or the Hub out of reach) and it falls short.
  [[noreturn]] void offline_missing(const std::string& what) const {
    // The argument continues the sentence right after the closing bracket, so callers pass it with
    // its own leading separator, or empty when the whole revision is missing.
    throw StartupError(
        fmt::format("{} and {} is not in the Hugging Face cache ({}){}",
                    settings_.offline ? "HF_HUB_OFFLINE is set" : "the Hugging Face Hub cannot be reached",
                    quote_text(location_.repo + (location_.revision == "main" ? "" : "@" + location_.revision)),
                    settings_.cache.string(), what));
  }

 private:
  std::string token_source() const { return env("HF_TOKEN").empty() ? std::string("the token file") : "HF_TOKEN"; }

  const Settings& settings_;
  const Location& location_;
};

// ---- progress ---------------------------------------------------------------------------

std::string size_text(double bytes) {
  // Decimal units, as file sizes are shown on the Hub: 1536 bytes print as "1.5 kB". Below 1000
  // the number is printed whole.
  if (bytes >= 1e9) return fmt::format("{:.2f} GB", bytes / 1e9);
  if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
  if (bytes >= 1e3) return fmt::format("{:.1f} kB", bytes / 1e3);
  return fmt::format("{} B", static_cast<std::uint64_t>(bytes));
}

// On a terminal a bar per file, redrawn in place; otherwise one line per file
// once it is complete, so that logs stay readable.
class Progress {
 public:
  Progress(std::string name, std::uint64_t offset, bool terminal)
      : name_(std::move(name)), offset_(offset), terminal_(terminal), start_(Clock::now()) {}
  ~Progress() {
    if (drawn_) std::cout << std::endl;  // a failure leaves the bar's line ended
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A total of 0 means unknown and keeps the last known total. The numbers are stored even when
  // nothing is drawn, because finish reports them.
  void update(std::uint64_t now, std::uint64_t total) {
    now_ = now;
    if (total > 0) total_ = total;
    if (!terminal_) return;
    const auto t = Clock::now();
    // At most about ten redraws a second, since data can arrive in many small blocks. The first
    // call draws at once, and finish draws without this limit, so the last state is shown.
    if (drawn_ && t - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = t;
    draw();
  }

  void finish() {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // Bytes from an earlier run do not count towards the speed: with 400 MB stored before, 1 GB at
    // the end and 60 seconds, the rate is 600 MB / 60 s = 10.0 MB/s. A final size below the offset
    // means the transfer started over, so all of it counts.
    const double fetched = static_cast<double>(now_ >= offset_ ? now_ - offset_ : now_);
    const std::string rate = seconds > 0 ? size_text(fetched / seconds) + "/s" : std::string("-");
    if (terminal_) {
      draw();
      std::cout << std::endl;
      // Tells the destructor that the line has ended already; without it a blank line would follow
      // each finished bar.
      drawn_ = false;
      return;
    }
    std::cout << fmt::format("{}: {} in {:.1f} s ({}){}", name_, size_text(static_cast<double>(now_)), seconds, rate,
                             offset_ > 0 ? fmt::format(", resumed after {}", size_text(static_cast<double>(offset_)))
                                         : std::string())
              << std::endl;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void draw() {
    constexpr int kWidth = 24;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fetched = static_cast<double>(now_ >= offset_ ? now_ - offset_ : 0);
    // An unknown total leaves the bar empty instead of dividing by zero. Half of a known total
    // fills 12 of the 24 places.
    const double fraction = total_ > 0 ? std::min(1.0, static_cast<double>(now_) / static_cast<double>(total_)) : 0;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '-');
    // The carriage return goes back to the start of the line and the escape sequence erases what a
    // longer earlier text left behind, so the line must not end in a newline while the bar is
    // running.
    std::cout << fmt::format("\r{} [{}] {} / {} {}/s \x1b[K", name_, bar, size_text(static_cast<double>(now_)),
                             total_ > 0 ? size_text(static_cast<double>(total_)) : std::string("?"),
                             seconds > 0 ? size_text(fetched / seconds) : std::string("0 B"))
              << std::flush;
    drawn_ = true;
  }

  std::string name_;
  // Bytes already on disk when this attempt began, 0 for a fresh download.
  std::uint64_t offset_;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  std::uint64_t now_ = 0;
  std::uint64_t total_ = 0;
  bool drawn_ = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// ---- fetching into the Hugging Face cache -------------------------------------------------

class Fetcher {
 public:
  // A null client means that only the cache may serve, and a null info that no file list is at
  // hand. Apart from the commit, which is copied, the arguments are kept as references or pointers
  // and must outlive the Fetcher.
  Fetcher(const Settings& settings, const Location& location, const RepoCache& cache, CreatedFolders& folders,
          const Messages& messages, const Client* client, std::string commit, const RevisionInfo* info)
      : settings_(settings),
        location_(location),
        cache_(cache),
        folders_(folders),
        messages_(messages),
        client_(client),
        commit_(std::move(commit)),
        info_(info) {}

  // The file in the snapshot, downloaded first when the cache lacks it.
  fs::path ensure(const std::string& path) {
    const fs::path pointer = cache_.snapshot(commit_) / path;
    if (present(pointer)) return pointer;
    // Without a client this is the end of the way: the file is not in the snapshot and nothing may
    // be fetched.
    if (client_ == nullptr) messages_.offline_missing(fmt::format(": the snapshot lacks {}", path));

    FileInfo meta;
    if (info_ != nullptr) {
      if (const auto it = info_->files.find(path); it != info_->files.end()) meta = it->second;
    }
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", settings_.endpoint, location_.repo, commit_,
                                        quote(path, true));
    std::string source = url;
    // The file list usually supplies the ETag, and this request is spared. When it did not, HEAD
    // supplies the blob's name, its size and, for large files, the sha256.
    if (meta.etag.empty()) {
      const Response r = client_->head(url);
      if (!r.error.empty()) {
        if (r.status <= 0) messages_.unreachable(r);
        messages_.failed_file(path, r);
      }
      if (r.status >= 400) messages_.failed_file(path, r);
      // A redirect is not an error here: its target becomes the address to download from.
      // resolve_url takes the request's own address as well, since a Location header may be
      // relative.
      if (r.status >= 300) source = resolve_url(r.url, r.header("location"));
      // On a redirect to storage the plain ETag need not describe the file, so the Hub's
      // x-linked-etag header goes first.
      meta.etag = normalize_etag(!r.header("x-linked-etag").empty() ? r.header("x-linked-etag") : r.header("etag"));
      // The content-length of a redirect counts the redirect's own body, so it is used only for a
      // status below 300.
      const std::string size = !r.header("x-linked-size").empty() ? r.header("x-linked-size")
                               : r.status < 300                   ? r.header("content-length")
                                                                  : std::string();
      // Digits only and at most 19 of them: the largest such number, just under 10^19, fits in 64
      // bits, so stoull cannot throw. Any other value leaves the size unknown.
      if (!size.empty() && size.find_first_not_of("0123456789") == std::string::npos && size.size() < 20) {
        meta.size = std::stoull(size);
      }
      if (meta.sha256.empty() && is_sha256(meta.etag)) meta.sha256 = meta.etag;
    }
    // The ETag becomes a file name in the cache, so only letters, digits, "-" and "_" are
    // accepted, at most 128 of them. That excludes slashes and dots, with which a name could point
    // outside the blob folder.
    const bool usable_name = !meta.etag.empty() && meta.etag.size() <= 128 &&
                             std::all_of(meta.etag.begin(), meta.etag.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                             });
    if (!usable_name || source.empty()) {
      throw StartupError(fmt::format("the Hugging Face Hub gave no usable ETag or address for {} of {}", path,
                                     quote_text(location_.repo)));
    }
    const fs::path blob = cache_.blob(meta.etag);
    if (!present(blob)) {
      folders_.make(blob.parent_path());
      // Other processes may share this cache. The lock is per blob, and the second look below is
      // needed because another download may have finished while this one waited.
      const BlobLock lock(cache_.lock_file(meta.etag), folders_,
                          [&] { std::cout << "Waiting for another download of " << path << std::endl; });
      if (!present(blob)) download(path, source, meta, blob);
    }
    // Linked only once the blob has its final name, so a snapshot entry made here does not lead to
    // a partial file. This also runs when the blob was there already, for instance from another
    // commit with the same content.
    cache_.link(commit_, path, meta.etag, folders_);
    return pointer;
  }

 private:
  // Called from download, so the line appears once per Fetcher and not at all when the cache holds
  // everything.
  void announce() {
    if (announced_) return;
    announced_ = true;
    std::cout << fmt::format("Downloading {} (commit {}) from {} into {}", location_.repo, short_commit(commit_),
                             settings_.endpoint, settings_.cache.string())
              << std::endl;
  }

  // Runs under the lock taken by ensure. Each pass of the loop measures what is stored, asks for
  // the rest, and either retries, throws or renames the finished file to its blob name. The
  // partial file survives a cut connection or a full disk, so a later start can resume it.
  void download(const std::string& path, const std::string& source, const FileInfo& meta, const fs::path& blob) {
    announce();
    const fs::path partial = blob.string() + ".incomplete";
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    for (int attempt = 1;; ++attempt) {
      std::error_code ec;
      std::uint64_t offset = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
      if (ec) offset = 0;
      // More bytes than the Hub announces cannot be the beginning of this file, so the stored part
      // is emptied and the download starts at 0.
      if (meta.size && offset > *meta.size) {
        fs::resize_file(partial, 0, ec);
        offset = 0;
      }
      auto hash = std::make_unique<Sha256>();
      // The stored bytes do not pass through sink.bytes again, so they are hashed from disk first;
      // otherwise the digest would cover only the tail and a correct file would fail the
      // comparison. Without an announced sha256 this reading is skipped.
      if (offset > 0 && !meta.sha256.empty() && !hash_prefix(partial, *hash)) offset = 0;
      FileHandle file(std::fopen(partial.c_str(), offset > 0 ? "ab" : "wb"));
      if (!file) {
        throw StartupError(fmt::format("cannot write the Hugging Face cache at {}: {}", quote_text(partial.string()),
                                       std::strerror(errno)));
      }
      Response r;
      Progress progress(path, offset, terminal);
      // An earlier run may have stored the whole file and stopped before the rename. A range
      // starting at the end of the file cannot be satisfied, so no request is made and the file
      // goes straight to the checks below.
      if (!(meta.size && offset == *meta.size)) {
        Sink sink;
        sink.file = file.get();
        sink.offset = offset;
        // Drops the stored part when the transfer has to begin at byte 0. File and hash must be
        // reset together so that both cover the same bytes; sink.bytes captures the pointer by
        // reference and therefore feeds the new hash afterwards.
        sink.restart = [&] {
          std::fflush(file.get());
          if (::ftruncate(::fileno(file.get()), 0) != 0) std::clearerr(file.get());
          hash = std::make_unique<Sha256>();
        };
        sink.bytes = [&](const char* data, std::size_t size) { hash->update(data, size); };
        sink.progress = [&](std::uint64_t now, std::uint64_t total) { progress.update(now, total); };
        r = client_->download(source, sink);
      } else {
        // Stands for a successful partial answer, so that the status checks below let the file
        // through.
        r.status = 206;
      }
      // Closing writes out what is still buffered, so it comes before the size is measured, and
      // its result matters: a full disk may show only here. release() hands the file over so that
      // the unique_ptr does not close it a second time.
      const bool closed = std::fclose(file.release()) == 0;
      std::uint64_t have = fs::file_size(partial, ec);
      if (ec) have = 0;
      progress.update(have, meta.size.value_or(0));
      // 416 means that the requested range does not exist in the server's file. On the last
      // attempt it falls through and is reported like any other HTTP error.
      if (r.status == 416 && attempt < kTransferAttempts) {
        fs::resize_file(partial, 0, ec);  // the stored part is not a prefix the server knows
        continue;
      }
      if (r.error.empty() && r.status >= 400) {
        remove_if_empty(partial);
        messages_.failed_file(path, r);
      }
      if (r.write_failed || !closed) {
        remove_if_empty(partial);
        throw StartupError(
            fmt::format("cannot write {} (is the disk full?); {} of {} arrived, start again to "
                        "resume it",
                        quote_text(partial.string()), size_text(static_cast<double>(have)), path));
      }
      if (!r.error.empty()) {
        // The next pass measures the partial file again and continues from there, so no received
        // byte is asked for twice unless the server refuses the range.
        if (r.cut && attempt < kTransferAttempts) {
          std::cout << fmt::format("The download of {} was cut off after {} ({}); resuming", path,
                                   size_text(static_cast<double>(have)), r.error)
                    << std::endl;
          continue;
        }
        remove_if_empty(partial);
        // No status and no data means that the Hub was never reached, which deserves the advice
        // about offline use instead of the one about resuming.
        if (r.status <= 0 && !r.cut) messages_.unreachable(r);
        throw StartupError(
            fmt::format("the download of {} from {} was cut off after {}{} ({}); start again to resume "
                        "it",
                        path, quote_text(location_.repo), size_text(static_cast<double>(have)),
                        meta.size ? " of " + size_text(static_cast<double>(*meta.size)) : "", r.error));
      }
      // A short file is continued while attempts remain. One that is too long, or still short at
      // the end, is deleted, because a later run would otherwise resume from a part that has not
      // led to a good file.
      if (meta.size && have != *meta.size) {
        if (have < *meta.size && attempt < kTransferAttempts) continue;
        fs::remove(partial, ec);
        throw StartupError(
            fmt::format("the download of {} from {} gave {} bytes where the Hub announced {}; nothing "
                        "was kept",
                        path, quote_text(location_.repo), have, *meta.size));
      }
      // Only files with a known sha256 get this check; for others the announced size is the only
      // one. It comes before the rename because ensure accepts any blob under its final name
      // without looking inside.
      if (!meta.sha256.empty()) {
        const std::string got = hash->hex_digest();
        if (got != meta.sha256) {
          fs::remove(partial, ec);
          throw StartupError(
              fmt::format("the download of {} from {} does not match the sha256 the Hub announced "
                          "(expected {}, got {}); nothing was kept",
                          path, quote_text(location_.repo), meta.sha256, got));
        }
      }
      // Both names are in the same folder, so the rename replaces a name and copies nothing: other
      // processes see either no blob or the whole one.
      fs::rename(partial, blob, ec);
      if (ec) {
        throw StartupError(
            fmt::format("cannot write the Hugging Face cache at {}: {}", quote_text(blob.string()), ec.message()));
      }
      progress.finish();
      return;
    }
  }

  // Reads in blocks of 1 MiB (1 << 20 bytes), so a partial file of many gigabytes does not have to
  // fit in memory. False means that the file could not be opened or a read failed.
  static bool hash_prefix(const fs::path& partial, Sha256& hash) {
    const FileHandle in(std::fopen(partial.c_str(), "rb"));
    if (!in) return false;
    std::vector<char> block(1 << 20);
    std::size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), in.get())) > 0) hash.update(block.data(), got);
    return std::ferror(in.get()) == 0;
  }

  // Called on the failure paths: an empty file offers nothing to resume and would only clutter the
  // cache, while one with content stays.
  static void remove_if_empty(const fs::path& partial) {
    std::error_code ec;
    if (fs::exists(partial, ec) && fs::file_size(partial, ec) == 0) fs::remove(partial, ec);
  }

  const Settings& settings_;
  const Location& location_;
  const RepoCache& cache_;
  CreatedFolders& folders_;
  const Messages& messages_;
  const Client* client_;
  std::string commit_;
  const RevisionInfo* info_;
  bool announced_ = false;
};

// ---- the served folder --------------------------------------------------------------------

std::string model_file_name(const std::string& model_type) { return "model-" + model_type + ".onnx"; }

// Every name the server opens is there and every link leads to a file.
bool folder_complete(const fs::path& folder, const std::string& model_type) {
  // is_regular_file follows links, so a model link to a deleted blob already fails here.
  // config.json is a real file, written by write_served.
  for (const std::string& name :
       {std::string("config.json"), std::string("tokenizer.json"), model_file_name(model_type)}) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / name, ec)) return false;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    // Looks at the remaining links too, such as external weights or files in the pooling folder.
    // Clearing the Hugging Face cache leaves them dangling, and the folder must then be built
    // again.
    if (it->is_symlink(link_ec) && !fs::exists(it->path(), link_ec)) return false;
  }
  return !ec;
}

// What the served folder links to, by the name the server opens.
struct Links {
  // Names are relative to the served folder and may hold a subfolder, as in
  // "1_Pooling/config.json". The vector keeps the order of adding.
  std::vector<std::pair<std::string, fs::path>> entries;

  void add(const std::string& name, const fs::path& target) {
    for (const auto& [existing, to] : entries) {
      if (existing == name) {
        // Two models in one folder may share a data file, which gives the same name and target
        // twice and needs one link. The same name with different targets cannot be served, since
        // each model looks for its data under that name.
        if (to == target) return;
        throw StartupError(fmt::format("two model files keep their weights under the same name {}", quote_text(name)));
      }
    }
    entries.emplace_back(name, target);
  }
};

// The external data files of the model at `path` in the repository, fetched
// and added beside `served_name` under the names the model gives them.
void add_with_data(Fetcher& fetch, const std::string& path, const std::string& served_name, Links& links,
                   const std::function<bool(const std::string&)>& listed_file, const Location& location) {
  // The model has to be on disk first, because the names of its data files are read from the model
  // itself.
  const fs::path model = fetch.ensure(path);
  const auto data = external_data_files(model.string());
  for (const std::string& name : data.value_or(std::vector<std::string>{})) {
    // Data names are relative to the model's folder: for onnx/model.onnx, the name model.onnx_data
    // is fetched from onnx/model.onnx_data but linked as model.onnx_data, next to the served
    // model. The name must stay unchanged, as the model refers to it.
    const std::string repo_path = folder_of(path) + name;
    if (!is_safe_location(name) || !listed_file(repo_path)) {
      throw StartupError(fmt::format("{} of {} keeps its weights in {}, which the repository does not hold", path,
                                     quote_text(location.repo), quote_text(name)));
    }
    links.add(name, fetch.ensure(repo_path));
  }
  links.add(served_name, model);
}

// Commit and model type are both part of the path, so the float and the int8 form of one commit,
// or two commits of one branch, do not overwrite each other.
fs::path served_folder(const Location& location, const std::string& commit, const std::string& model_type) {
  return cache_root() / "tavrin" / "hub" / repo_folder_name(location.repo) / commit / model_type;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartupError(fmt::format("cannot read {}", quote_text(path.string())));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Used when the served folder exists already and build, which would supply the flag, does not run.
// A failure yields the empty string, the same as no suggestion, because a missing hint must not
// stop the start.
std::string suggestion_of(const fs::path& folder) {
  try {
    return suggested_flag(Json::parse(read_file(folder / "config.json")), folder);
  } catch (const std::exception&) {
    return {};
  }
}

// Writes the served folder under a temporary name and renames it into place, so
// that a folder under the final name is always complete.
void write_served(const fs::path& folder, const Links& links, const std::string& config_text, CreatedFolders& folders) {
  folders.make(folder.parent_path());
  const fs::path temp = folder.parent_path() /
                        fmt::format(".{}.{}.tmp", folder.filename().string(), static_cast<long>(::getpid()));
  std::error_code ec;
  // Process ids are reused, so a folder left by a stopped process may have this very name.
  fs::remove_all(temp, ec);
  struct Remove {
    fs::path path;
    // Clears the temporary folder when a step below throws. After a successful rename the path no
    // longer exists and this does nothing.
    ~Remove() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } cleanup{temp};
  fs::create_directories(temp);
  for (const auto& [name, target] : links.entries) {
    const fs::path link = temp / name;
    fs::create_directories(link.parent_path());
    // The target is made absolute because a relative one would be resolved from the link's own
    // folder, not from the working directory.
    fs::create_symlink(fs::absolute(target), link);
  }
  // Written as a file, not linked: the text differs from the repository's config.json, and writing
  // through a link would change the cache.
  write_file_atomically(temp / "config.json", config_text);
  const fs::path old = folder.parent_path() /
                       fmt::format(".{}.{}.old", folder.filename().string(), static_cast<long>(::getpid()));
  // A directory cannot be renamed onto one that has content, so an existing folder is moved aside
  // first.
  if (fs::exists(folder, ec)) fs::rename(folder, old, ec);
  fs::rename(temp, folder, ec);
  // remove_all deletes the links themselves and does not follow them, so the cached blobs stay.
  fs::remove_all(old, ec);
  // The renames report into ec instead of throwing, and this check decides. If another process put
  // its finished folder here in between, the rename fails, yet the folder is usable and is
  // accepted.
  if (!fs::exists(folder / "config.json")) {
    throw StartupError(fmt::format("cannot write the model folder {}", quote_text(folder.string())));
  }
}

struct Built {
  fs::path folder;
  std::string suggested;
};

// Everything after the commit and its file list are known, online or not.
Built build(const Request& request, const Settings& settings, const RepoCache& cache, CreatedFolders& folders,
            const Messages& messages, const Client* client, const std::string& commit,
            const std::vector<std::string>& files, const RevisionInfo* info) {
  const Location& location = request.location;
  Plan plan;
  try {
    // With a client the list is the repository's; without one it holds only what the snapshot has,
    // so a plan that fails offline may succeed online. That is why the catch words the two cases
    // differently.
    plan = plan_files(files, {location.repo, request.pipeline, request.model_type, int8_preference()});
  } catch (const StartupError& e) {
    if (client != nullptr) throw;
    messages.offline_missing(fmt::format(" as a whole: the cached snapshot falls short, {}", e.what()));
  }
  const auto listed_file = [&](const std::string& name) { return has(files, name); };
  Fetcher fetch(settings, location, cache, folders, messages, client, commit, info);

  // Fetched but not linked, since write_served writes a config.json of its own from it.
  const fs::path config_path = fetch.ensure("config.json");
  Links links;
  links.add("tokenizer.json", fetch.ensure("tokenizer.json"));
  std::vector<std::string> modules = plan.modules;
  if (has(modules, "modules.json")) {
    Json list;
    try {
      list = Json::parse(read_file(fetch.ensure("modules.json")));
    } catch (const nlohmann::json::exception& e) {
      throw StartupError(fmt::format("modules.json of {} is not valid JSON: {}", quote_text(location.repo), e.what()));
    }
    // The folder comes from the repository's own modules.json, so it is checked like any other
    // name, and a file that is not listed is left out instead of being requested.
    const std::string pooling = pooling_folder(list) + "/config.json";
    if (is_safe_location(pooling) && listed_file(pooling)) modules.push_back(pooling);
  } else if (listed_file("1_Pooling/config.json")) {
    modules.emplace_back("1_Pooling/config.json");
  }
  // These files must be in the snapshot before the config is made, because sentence_vector_keys
  // reads them from there.
  for (const auto& module : modules) links.add(module, fetch.ensure(module));
  add_with_data(fetch, plan.model, model_file_name(request.model_type), links, listed_file, location);
  if (plan.text_tower) add_with_data(fetch, *plan.text_tower, "model-visual-text.onnx", links, listed_file, location);
  if (!plan.note.empty()) std::cout << plan.note << std::endl;

  // What tavrin-import would write, from the snapshot, which is left as it is.
  const fs::path snapshot = cache.snapshot(commit);
  std::string config_text;
  Json config;
  try {
    config = tavrin_config(Json::parse(read_file(config_path)), snapshot, location.repo,
                           settings.endpoint + "/" + location.repo);
    const Json sentence_keys = sentence_vector_keys(snapshot);
    // Assignment replaces a key that the config already has, so the values from the
    // sentence-transformers files win.
    for (const auto& [key, value] : sentence_keys.items()) config[key] = value;
    config_text = config.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    throw StartupError(fmt::format("config.json of {} cannot be read: {}", quote_text(location.repo), e.what()));
  } catch (const ExportError& e) {
    throw StartupError(fmt::format("{} cannot be served as it is: {}", quote_text(location.repo), e.what()));
  }
  // Runs the text through the server's own parser before anything is written, so a config it would
  // refuse ends here with the repository's name and leaves no served folder behind.
  if (auto checked = parse_model_config(config_text); std::holds_alternative<std::string>(checked)) {
    throw StartupError(fmt::format("config.json of {} cannot be served: {}", quote_text(location.repo),
                                   std::get<std::string>(checked)));
  }
  const fs::path folder = served_folder(location, commit, request.model_type);
  write_served(folder, links, config_text, folders);
  // Comes last, so the revision is recorded for this commit only after its served folder was
  // written.
  cache.write_ref(location.revision, commit, folders);
  return {folder, suggested_flag(config, folder)};
}

std::string revision_url(const Settings& settings, const Location& location) {
  // The blobs parameter asks for the sizes and hashes that parse_revision_info reads; without them
  // each file would need a HEAD request.
  return fmt::format("{}/api/models/{}/revision/{}?blobs=true", settings.endpoint, location.repo,
                     quote(location.revision, false));
}

// GET of the revision's file list, with every refusal turned into its message.
std::variant<RevisionInfo, Response> revision_info(const Client& client, const Settings& settings,
                                                   const Location& location, const Messages& messages) {
  const Response r = client.get_text(revision_url(settings, location), kRevisionInfoLimit);
  // A Response in the result therefore means that no HTTP answer arrived. Every other failure
  // throws, so a refusal by the Hub does not fall back on the cache.
  if (r.status <= 0) return r;  // unreachable: the caller may fall back on the cache
  if (!r.error.empty()) messages.unreachable(r);
  if (r.status >= 400) {
    const std::string code = r.header("x-error-code");
    if (code == "RevisionNotFound") messages.no_revision(r);
    // The Hub answers anonymous requests for a private repository as for a missing one.
    if (r.status == 401 || r.status == 403) messages.no_access(r);
    if (r.status == 404) {
      if (code == "RepoNotFound" || location.revision == "main") messages.no_repository(r);
      // Without the Hub's error code: the repository itself answers when only the revision is wrong.
      const Response repo = client.get_text(fmt::format("{}/api/models/{}", settings.endpoint, location.repo), 1 << 20);
      if (repo.status == 200) messages.no_revision(r);
      messages.no_repository(r);
    }
    throw StartupError(fmt::format("the Hugging Face Hub ({}) answered HTTP {} for {}{}", settings.endpoint, r.status,
                                   quote_text(location.repo), hub_says(r)));
  }
  auto info = parse_revision_info(r.body);
  if (!info) {
    throw StartupError(fmt::format("the Hugging Face Hub's answer for {} at {} is not a model's file list",
                                   quote_text(location.repo), settings.endpoint));
  }
  return std::move(*info);
}

// The null client and null info passed to build keep it off the network: a file the snapshot lacks
// ends in offline_missing.
Prepared from_cache_only(const Request& request, const Settings& settings, const RepoCache& cache,
                         CreatedFolders& folders, const Messages& messages) {
  const auto commit = cache.commit_for(request.location.revision);
  if (!commit || !present(cache.snapshot(*commit))) messages.offline_missing("");
  const std::vector<std::string> files = cache.snapshot_files(*commit);
  Built built = build(request, settings, cache, folders, messages, nullptr, *commit, files, nullptr);
  return {built.folder, *commit, built.suggested};
}

std::string served_model_path(const fs::path& folder, const std::string& model_type, const RepoCache& cache,
                              const std::string& commit) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(folder / model_file_name(model_type), ec);
  if (ec) return model_file_name(model_type);
  // Recovers the repository's file name from the link for the log: a link to
  // onnx/model_quantized.onnx in the snapshot prints as that path and not as the served name. Both
  // sides are absolute, as lexically_relative compares the text of the paths only.
  return target.lexically_relative(fs::absolute(cache.snapshot(commit))).generic_string();
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

Settings settings_from_environment() {
  Settings s;
  if (std::string endpoint = env("HF_ENDPOINT"); !endpoint.empty()) s.endpoint = endpoint;
  while (s.endpoint.ends_with('/')) s.endpoint.pop_back();
  const std::string home_variable = env("HF_HOME");
  // The cache is HF_HUB_CACHE if set, else "hub" under HF_HOME, else "hub" under the default
  // Hugging Face folder. The token file is looked for in the same home, so HF_HOME moves both.
  const fs::path home = !home_variable.empty() ? expand_home(home_variable) : cache_root() / "huggingface";
  const std::string cache_variable = env("HF_HUB_CACHE");
  s.cache = fs::absolute(!cache_variable.empty() ? expand_home(cache_variable) : home / "hub");
  std::string token = trim(env("HF_TOKEN"));
  // HF_TOKEN wins over a token file. A file that is missing or empty is no error and leaves the
  // requests anonymous.
  if (token.empty()) {
    const std::string path_variable = env("HF_TOKEN_PATH");
    std::ifstream in(!path_variable.empty() ? expand_home(path_variable) : home / "token", std::ios::binary);
    if (in) token = trim(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  if (!token.empty()) {
    // The message names the source but not the content, so the token does not end up in a log.
    if (!is_token_text(token)) {
      throw StartupError("the Hugging Face token (HF_TOKEN or the token file) holds spaces or control characters");
    }
    s.token = std::move(token);
  }
  s.offline = truthy(env("HF_HUB_OFFLINE"));
  return s;
}

// Exactly one slash, at most 96 characters, and two parts of letters, digits, "-", "_" and "."
// that neither begin nor end with "." or "-". "owner/model-v1.5" passes; "model", "a/b/c" and
// "owner/my--model" do not.
bool is_repo_id(const std::string& repo) {
  const auto slash = repo.find('/');
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos || repo.size() > 96) return false;
  const auto part_ok = [](std::string_view part) {
    if (part.empty() || part.front() == '.' || part.front() == '-' || part.back() == '.' || part.back() == '-') {
      return false;
    }
    if (part.find("--") != std::string_view::npos || part.find("..") != std::string_view::npos) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
  };
  return part_ok(std::string_view(repo).substr(0, slash)) && part_ok(std::string_view(repo).substr(slash + 1));
}

namespace {

// Branch names may hold slashes, so "refs/pr/1" passes, but empty segments, "..", spaces,
// backslashes and non-ASCII bytes do not.
bool is_revision(const std::string& revision) {
  if (revision.empty() || revision.size() > 255 || revision.front() == '/' || revision.back() == '/') return false;
  if (revision.find("..") != std::string::npos || revision.find("//") != std::string::npos) return false;
  return std::all_of(revision.begin(), revision.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '\\';
  });
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it is. The text is decoded once: "%2F"
    // becomes "/", and "%252F" becomes "%2F".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

Classified classify_location(const std::string& location, const std::string& endpoint,
                             bool (*folder_exists)(const std::string&)) {
  Classified out;
  if (starts_with_nocase(location, "http://") || starts_with_nocase(location, "https://")) {
    out.kind = LocationKind::OtherUrl;
    // Addresses under the default endpoint are recognised even when another one is configured, so
    // a copied link works with a mirror. The address supplies only the name and revision; the
    // download uses the configured endpoint.
    for (const std::string& base : {endpoint, std::string(kDefaultEndpoint)}) {
      if (!starts_with_nocase(location, base + "/")) continue;
      std::string rest = location.substr(base.size() + 1);
      rest = rest.substr(0, rest.find_first_of("?#"));
      while (rest.ends_with('/')) rest.pop_back();
      std::vector<std::string> parts;
      for (std::size_t start = 0;;) {
        const auto slash = rest.find('/', start);
        parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      Location hub;
      if (parts.size() < 2) continue;
      hub.repo = parts[0] + "/" + parts[1];
      // Everything after "tree" is the revision, joined again because it may hold slashes:
      // owner/name/tree/refs/pr/1 gives "refs/pr/1". Addresses of single files and other pages
      // have another shape and stay OtherUrl.
      if (parts.size() >= 4 && parts[2] == "tree") {
        std::string revision;
        for (std::size_t i = 3; i < parts.size(); ++i) revision += (i == 3 ? "" : "/") + parts[i];
        hub.revision = percent_decode(revision);
      } else if (parts.size() != 2) {
        continue;
      }
      // Checked after decoding, so "%2E%2E" is seen as ".." and refused.
      if (!is_repo_id(hub.repo) || !is_revision(hub.revision)) continue;
      out.kind = LocationKind::Hub;
      out.hub = std::move(hub);
      return out;
    }
    return out;
  }
  // From here on anything that is not clearly a Hub name is a local path, so the checks below
  // return early with this kind and at most a hint.
  out.kind = LocationKind::LocalPath;
  if (location.empty() || location.front() == '/' || location.front() == '.' || location.front() == '~' ||
      location.find('\\') != std::string::npos) {
    return out;
  }
  const auto at = location.find('@');
  Location hub;
  // "owner/model@v1" splits into "owner/model" and "v1"; without "@" the revision keeps its
  // default. A trailing "@" gives an empty revision, which is_revision refuses, so the text is
  // taken as a path.
  hub.repo = location.substr(0, at);
  if (at != std::string::npos) hub.revision = location.substr(at + 1);
  if (!is_repo_id(hub.repo) || !is_revision(hub.revision)) {
    if (hub.repo.find('/') == std::string::npos && at == std::string::npos) {
      out.hint = "; models on the Hugging Face Hub are named owner/name";
    }
    return out;
  }
  const std::string first = hub.repo.substr(0, hub.repo.find('/'));
  // An existing local folder wins over a Hub model of the same name. The hint shows how to write
  // the address when the Hub model was meant.
  if (folder_exists != nullptr && folder_exists(first)) {
    out.hint = fmt::format(" (the folder {} is here; for the Hub model write {}/{})", quote_text(first),
                           kDefaultEndpoint, hub.repo);
    return out;
  }
  out.kind = LocationKind::Hub;
  out.hub = std::move(hub);
  return out;
}

std::vector<std::string> int8_preference() {
#if defined(__aarch64__)
  return {"arm64"};
#else
  const CpuFeatures cpu = cpu_features();
  bool avx512 = false;
#if defined(__x86_64__)
  // TAVRIN_CPU_FEATURES stands in for the processor; it names no plain AVX-512.
  if (const char* fake = std::getenv("TAVRIN_CPU_FEATURES"); fake != nullptr && parse_cpu_features(fake)) {
    avx512 = cpu.avx512_vnni;
  } else {
    avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
#endif
  // Best first, since int8_file ranks by position. On a processor with none of these the list is
  // empty, and the plain int8 names come first among the pattern matches.
  std::vector<std::string> out;
  if (cpu.vnni()) out.emplace_back("avx512_vnni");
  if (avx512) out.emplace_back("avx512");
  if (cpu.avx2) out.emplace_back("avx2");
  return out;
#endif
}

// Works on names alone and touches neither disk nor network, so it serves the Hub's list and a
// cached snapshot alike. It throws when there is no ONNX file, config.json, tokenizer.json or
// model that fits the request.
Plan plan_files(const std::vector<std::string>& files, const PlanRequest& request) {
  std::vector<std::string> onnx;
  for (const auto& f : files) {
    if (f.ends_with(".onnx")) onnx.push_back(f);
  }
  const std::string repo = quote_text(request.repo);
  if (onnx.empty()) {
    throw StartupError(
        fmt::format("{} has no ONNX model (its files: {}); {}", repo, listed(files), export_advice(request.repo)));
  }
  if (!has(files, "config.json")) throw StartupError(fmt::format("{} has no config.json", repo));
  if (!has(files, "tokenizer.json")) {
    throw StartupError(fmt::format("{} has no tokenizer.json, which the server's tokenizer reads; {}", repo,
                                   export_advice(request.repo)));
  }

  const bool quantized = request.model_type == "quantized";
  const bool visual = request.pipeline == "visual";
  Plan plan;
  std::optional<Candidate> main;
  if (visual) {
    main = quantized ? int8_file(files, "vision_model", "model-quantized.onnx", request.int8_preference)
                     : float_file(files, "vision_model", "model-visual.onnx");
    // One model with both towers serves the images as well.
    if (!main)
      main = quantized ? int8_file(files, "model", "", request.int8_preference) : float_file(files, "model", "");
    std::optional<Candidate> text;
    // An int8 text tower is preferred with an int8 image model, but a float one is accepted. No
    // text tower at all is no error: the plan then has only the main model.
    if (quantized) text = int8_file(files, "text_model", "", request.int8_preference);
    if (!text) text = float_file(files, "text_model", "model-visual-text.onnx");
    if (text) plan.text_tower = text->path;
  } else {
    main = quantized ? int8_file(files, "model", "model-quantized.onnx", request.int8_preference)
                     : float_file(files, "model", "model-optimized.onnx");
  }
  if (!main) {
    // Looks for the other kind of model, only to tell the user that the opposite choice of
    // --quantized would work with this repository.
    std::string other;
    if (!quantized) {
      if (const auto q = int8_file(files, visual ? "vision_model" : "model", "model-quantized.onnx",
                                   request.int8_preference)) {
        other = fmt::format("; with --quantized it serves {}", q->path);
      }
    } else if (const auto f = float_file(files, visual ? "vision_model" : "model", "")) {
      other = fmt::format("; without --quantized it serves {}", f->path);
    }
    throw StartupError(fmt::format("{} has no {}ONNX model for the {} pipeline (its ONNX files: {}){}", repo,
                                   quantized ? "int8 " : "", request.pipeline, listed(onnx), other));
  }
  plan.model = main->path;
  if (!main->instruction_set.empty()) {
    // int8_file falls back on a variant for another processor when nothing else exists. The model
    // is still served, but the note warns about its accuracy.
    const bool suits = has(request.int8_preference, main->instruction_set);
    plan.note = suits ? fmt::format("Using {}, the int8 variant for {}", main->path, main->instruction_set)
                      : fmt::format(
                            "Using {}: no int8 variant is made for this processor; this one is for {} and "
                            "may lose accuracy here",
                            main->path, main->instruction_set);
  }
  for (const char* name : {"modules.json", "config_sentence_transformers.json"}) {
    if (has(files, name)) plan.modules.emplace_back(name);
  }
  return plan;
}

// Tries the cheapest way first: a finished served folder for the known commit, then the Hub's file
// list, then the cache alone when the Hub cannot be reached.
Prepared prepare(const Request& request, const Settings& settings) {
  const Location& location = request.location;
  const RepoCache cache(settings.cache, location.repo);
  const Messages messages(settings, location);
  // Notes the folders made on the way; keep() is called only at the end of a successful run, so a
  // run that throws does not reach it.
  CreatedFolders folders;
  try {
    // A complete folder is used without asking the Hub, so a branch that has moved on goes
    // unnoticed until always_download is set. Even then only missing files are transferred,
    // because ensure accepts what the snapshot or the blobs hold.
    if (!request.always_download) {
      if (const auto commit = cache.commit_for(location.revision)) {
        const fs::path folder = served_folder(location, *commit, request.model_type);
        if (folder_complete(folder, request.model_type)) {
          std::cout << fmt::format("Using {} at commit {} ({}), from the cache", location.repo, short_commit(*commit),
                                   served_model_path(folder, request.model_type, cache, *commit))
                    << std::endl;
          return {folder, *commit, suggestion_of(folder)};
        }
      }
    }
    Prepared prepared;
    if (settings.offline) {
      if (request.always_download) {
        throw StartupError(
            "--always-download asks the Hugging Face Hub again, but HF_HUB_OFFLINE allows only the "
            "cache");
      }
      prepared = from_cache_only(request, settings, cache, folders, messages);
    } else {
      const Client client(settings.endpoint, settings.token);
      auto answer = revision_info(client, settings, location, messages);
      if (auto* failed = std::get_if<Response>(&answer)) {
        const auto commit = cache.commit_for(location.revision);
        // The cache steps in only if it knows this revision and has its snapshot, and not under
        // always_download, where serving an old copy silently would defeat the request.
        if (request.always_download || !commit || !present(cache.snapshot(*commit))) messages.unreachable(*failed);
        std::cout << fmt::format("The Hugging Face Hub at {} cannot be reached ({}); using the cache",
                                 settings.endpoint, failed->error)
                  << std::endl;
        prepared = from_cache_only(request, settings, cache, folders, messages);
      } else {
        const RevisionInfo& info = std::get<RevisionInfo>(answer);
        const fs::path folder = served_folder(location, info.commit, request.model_type);
        // The revision may lead to a commit that was prepared before, for instance under another
        // branch or tag. Then only the reference is written and nothing is linked or fetched.
        if (!request.always_download && folder_complete(folder, request.model_type)) {
          cache.write_ref(location.revision, info.commit, folders);
          prepared = {folder, info.commit, suggestion_of(folder)};
        } else {
          Built built = build(request, settings, cache, folders, messages, &client, info.commit, info.names(), &info);
          prepared = {built.folder, info.commit, built.suggested};
        }
      }
    }
    folders.keep();
    std::cout << fmt::format("Using {} at commit {} ({})", location.repo, short_commit(prepared.commit),
                             served_model_path(prepared.folder, request.model_type, cache, prepared.commit))
              << std::endl;
    return prepared;
  } catch (const fs::filesystem_error& e) {
    // Steps such as creating links use the throwing filesystem calls; their errors are turned into
    // the same kind of message as the other failures.
    throw StartupError(fmt::format("the model {} could not be prepared: {}", quote_text(location.repo), e.what()));
  }
}

}  // namespace tavrin::hub
