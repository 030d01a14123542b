#include "src/lib/hub_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "src/lib/errors.h"
#include "src/lib/quoted.h"

namespace tavrin::hub {
namespace fs = std::filesystem;

namespace {

bool all_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string temp_name(const fs::path& path) {
  static int counter = 0;
  return fmt::format(".{}.{}-{}.tmp", path.filename().string(), static_cast<long>(::getpid()), ++counter);
}

[[noreturn]] void cache_failure(const fs::path& path, const std::error_code& ec) {
  throw StartupError(
      fmt::format("cannot write the Hugging Face cache at {}: {}", quote_text(path.string()), ec.message()));
}

}  // namespace

std::string repo_folder_name(const std::string& repo) {
  std::string name = "models--";
  for (const char c : repo) name += c == '/' ? std::string("--") : std::string(1, c);
  return name;
}

bool is_commit_hash(std::string_view text) { return all_hex(text, 40); }

bool is_sha256(std::string_view text) {
  return all_hex(text, 64) && std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

std::string normalize_etag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

CreatedFolders::~CreatedFolders() {
  if (keep_) return;
  std::error_code ec;
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);  // only empty folders go
}

void CreatedFolders::make(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs::create_directory(*it, ec)) {
      made_.push_back(*it);
    } else if (ec || !fs::is_directory(*it)) {
      cache_failure(*it, ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
  }
}

RepoCache::RepoCache(fs::path hub_cache, const std::string& repo)
    : cache_(std::move(hub_cache)), folder_(cache_ / repo_folder_name(repo)), name_(repo_folder_name(repo)) {}

std::optional<std::string> RepoCache::commit_for(const std::string& revision) const {
  if (is_commit_hash(revision)) return revision;
  std::ifstream in(folder_ / "refs" / revision, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!is_commit_hash(text)) return std::nullopt;
  return text;
}

fs::path RepoCache::snapshot(const std::string& commit) const { return folder_ / "snapshots" / commit; }

fs::path RepoCache::blob(const std::string& etag) const { return folder_ / "blobs" / etag; }

fs::path RepoCache::lock_file(const std::string& etag) const { return cache_ / ".locks" / name_ / (etag + ".lock"); }

std::vector<std::string> RepoCache::snapshot_files(const std::string& commit) const {
  std::vector<std::string> files;
  const fs::path root = snapshot(commit);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code stat_ec;
    if (fs::is_regular_file(it->path(), stat_ec)) files.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void RepoCache::link(const std::string& commit, const std::string& path, const std::string& etag,
                     CreatedFolders& folders) const {
  const fs::path pointer = snapshot(commit) / path;
  folders.make(pointer.parent_path());
  const fs::path target = blob(etag).lexically_relative(pointer.parent_path());
  const fs::path temp = pointer.parent_path() / temp_name(pointer);
  std::error_code ec;
  fs::create_symlink(target, temp, ec);
  if (!ec) fs::rename(temp, pointer, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    cache_failure(pointer, ec);
  }
}

void RepoCache::write_ref(const std::string& revision, const std::string& commit, CreatedFolders& folders) const {
  if (is_commit_hash(revision)) return;
  const fs::path ref = folder_ / "refs" / revision;
  folders.make(ref.parent_path());
  write_file_atomically(ref, commit);
}

void write_file_atomically(const fs::path& path, const std::string& text) {
  const fs::path temp = path.parent_path() / temp_name(path);
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    cache_failure(path, ec);
  }
}

BlobLock::BlobLock(const fs::path& path, CreatedFolders& folders, const std::function<void()>& on_wait) : path_(path) {
  folders.make(path.parent_path());
  bool waited = false;
  while (true) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == ENOENT) {
      // Another process removed the emptied lock folder just now.
      folders.make(path.parent_path());
      continue;
    }
    if (fd_ < 0) cache_failure(path, std::error_code(errno, std::generic_category()));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (!waited && on_wait) on_wait();
      waited = true;
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    // The holder before us may have removed the file: the lock must be on the
    // file that the name leads to now.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
}

BlobLock::~BlobLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  std::error_code ec;
  // The folders go when no other lock is in them.
  if (fs::remove(path_.parent_path(), ec)) fs::remove(path_.parent_path().parent_path(), ec);
  ::close(fd_);
}

}  // namespace tavrin::hub
