/*
 * Reads a file front to back through the page cache with read-ahead switched off, summing its
 * bytes on the way with a four-lane 64-bit checksum. cache_in_base_pages feeds each piece it reads
 * to Checksum::add, which passes full 32-byte blocks to block and holds the remainder.
 * Checksum::value folds lanes, length and remainder together without changing the state. I/O
 * failures come back as text.
 */
#include "onnxruntime/src/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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

// Reads errno, so it has to be called straight after the call that failed.
std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr std::uint64_t kPrime1 = 0x9e3779b185ebca87ULL;
constexpr std::uint64_t kPrime2 = 0xc2b2ae3d27d4eb4fULL;
constexpr std::uint64_t kPrime3 = 0x165667b19e3779f9ULL;
constexpr std::uint64_t kPrime4 = 0x85ebca77c2b2ae63ULL;
constexpr std::uint64_t kPrime5 = 0x27d4eb2f165667c5ULL;

std::uint64_t mix(std::uint64_t lane, std::uint64_t word) {
  lane += word * kPrime2;
  return std::rotl(lane, 31) * kPrime1;
}

}  // namespace

// Four independent lanes of 8-byte words, so the multiplications overlap: several GB/s, far
// below the cost of reading the file.
void Checksum::block(const char* data) {
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    std::uint64_t word = 0;
    // Copied because `data` may be unaligned; the word takes the machine's own byte order.
    std::memcpy(&word, data + 8 * i, sizeof word);
    lanes_[i] = mix(lanes_[i], word);
  }
}

// With pieces of 20 and then 50 bytes, 12 of the 50 complete the held block, 32 go to block
// directly and 6 are held for the next call.
void Checksum::add(const char* data, std::size_t size) {
  total_ += size;
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    // Still short of a block: `size` is 0 by now, and going on would set pending_size_ to 0 and
    // lose the held bytes.
    if (pending_size_ < pending_.size()) return;
    block(pending_.data());
    pending_size_ = 0;
  }
  for (; size >= pending_.size(); data += pending_.size(), size -= pending_.size()) block(data);
  std::memcpy(pending_.data(), data, size);
  pending_size_ = size;
}

std::uint64_t Checksum::value() const {
  std::uint64_t h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
                    std::rotl(lanes_[3], 18);
  for (const std::uint64_t lane : lanes_) h = (h ^ mix(0, lane)) * kPrime1 + kPrime4;
  h += total_;
  for (std::size_t i = 0; i < pending_size_; ++i) {
    h ^= static_cast<unsigned char>(pending_[i]) * kPrime5;
    h = std::rotl(h, 11) * kPrime1;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}

std::string cache_in_base_pages(const std::filesystem::path& file, Checksum* sum) {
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
  while (offset < size) {
    const ssize_t n = ::pread(f.fd(), page.data(), page.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before `size` is reached means the file was cut meanwhile; without this return
    // the loop would never end.
    if (n <= 0) return n < 0 ? why("pread") : "the file became shorter while it was read";
    if (sum != nullptr) sum->add(page.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavrin::ort
