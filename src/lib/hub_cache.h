#pragma once
// The Hugging Face cache as huggingface_hub lays it out, so that either program
// finds what the other downloaded: models--owner--name/{blobs,snapshots,refs},
// blobs named by their ETag, snapshot files as relative links to the blobs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::hub {

// "models--owner--name".
std::string repo_folder_name(const std::string& repo);
// Forty hexadecimal digits, as the Hub names commits.
bool is_commit_hash(std::string_view text);
// Sixty-four lower-case hexadecimal digits: a sha256.
bool is_sha256(std::string_view text);
// An ETag without its weak marker and quotes.
std::string normalize_etag(std::string_view etag);

// The folders one start creates, removed again when it fails and they are
// still empty: a failed start leaves no empty folder behind.
class CreatedFolders {
 public:
  CreatedFolders() = default;
  ~CreatedFolders();
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;
  // create_directories, noting each folder it made; StartupError on failure.
  void make(const std::filesystem::path& folder);
  void keep() { keep_ = true; }

 private:
  std::vector<std::filesystem::path> made_;
  bool keep_ = false;
};

class RepoCache {
 public:
  RepoCache(std::filesystem::path hub_cache, const std::string& repo);

  const std::filesystem::path& folder() const { return folder_; }
  // The commit a revision stands for here: the revision itself when it is a
  // commit hash, else what refs/<revision> holds.
  std::optional<std::string> commit_for(const std::string& revision) const;
  std::filesystem::path snapshot(const std::string& commit) const;
  std::filesystem::path blob(const std::string& etag) const;
  // <cache>/.locks/models--owner--name/<etag>.lock, as huggingface_hub names it.
  std::filesystem::path lock_file(const std::string& etag) const;
  // The snapshot's files (links that lead to a file, or files), as repository paths.
  std::vector<std::string> snapshot_files(const std::string& commit) const;
  // Points snapshots/<commit>/<path> at blobs/<etag> by a relative link, replacing
  // any link there in one step.
  void link(const std::string& commit, const std::string& path, const std::string& etag, CreatedFolders& folders) const;
  // refs/<revision> := commit, replaced in one step.
  void write_ref(const std::string& revision, const std::string& commit, CreatedFolders& folders) const;

 private:
  std::filesystem::path cache_;
  std::filesystem::path folder_;
  std::string name_;
};

// An exclusive lock on a blob's lock file, shared with huggingface_hub (which
// takes flock on the same file): one process downloads, the others wait and
// then find the blob. The file is removed while still held.
class BlobLock {
 public:
  BlobLock(const std::filesystem::path& path, CreatedFolders& folders, const std::function<void()>& on_wait);
  ~BlobLock();
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Writes `text` to `path` through a temporary name in the same folder.
void write_file_atomically(const std::filesystem::path& path, const std::string& text);

}  // namespace tavrin::hub
