/*
 * Asks the kernel to drop a file's cached pages, turns read-ahead off for the descriptor and reads
 * the file front to back, one 4096-byte page per call. The bytes are thrown away; the reads matter
 * only for what they leave in the page cache.
 */
#include "onnxruntime/src/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrin::ort {
namespace {

constexpr std::size_t kBasePage = 4096;

// One owner for the descriptor.
class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it has to be called before anything else can change it.
std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string cache_in_base_pages(const std::filesystem::path& file) {
  const File f(file);
  if (f.fd() < 0) return why("open");
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return why("fstat");
  (void)::posix_fadvise(f.fd(), 0, 0, POSIX_FADV_DONTNEED);
  // Without read-ahead, every missing page is read alone, into a folio of its own size.
  if (::posix_fadvise(f.fd(), 0, 0, POSIX_FADV_RANDOM) != 0) return "posix_fadvise: read-ahead stays on";
  std::vector<char> page(kBasePage);
  const auto size = static_cast<std::size_t>(st.st_size);
  std::size_t offset = 0;
  // For 5000 bytes this reads at 0 and 4096, and the second call returns 904 bytes. An empty file
  // needs no read and succeeds.
  while (offset < size) {
    const ssize_t n = ::pread(f.fd(), page.data(), page.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? why("pread") : "the file became shorter while it was read";
    offset += kBasePage;
  }
  return {};
}

}  // namespace tavrin::ort
