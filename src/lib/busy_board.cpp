#include "src/lib/busy_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace tavrin {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw std::runtime_error("cannot use the core board " + path.string() + ": " + what);
}

std::string os_error() { return std::strerror(errno); }

// The machine's monotonic clock, the same in every process.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The file descriptor's one owner.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

BusyBoard::BusyBoard(const std::filesystem::path& path, std::size_t slots, std::size_t slot)
    : slots_(slots), slot_(slot), bytes_(slots * sizeof(Slot)) {
  if (slots == 0 || slot >= slots) fail(path, "slot " + std::to_string(slot) + " of " + std::to_string(slots));
  // No link is followed: the file is this user's own, in a folder the script made.
  const Fd file{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) fail(path, os_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail(path, os_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) fail(path, "not a regular file of this user's");
  // Every process sizes it alike, so whichever comes first makes it whole; the new bytes read 0.
  if (static_cast<std::size_t>(st.st_size) < bytes_ && ::ftruncate(file.fd, static_cast<off_t>(bytes_)) != 0)
    fail(path, os_error());
  map_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    fail(path, os_error());
  }
  // A process started again after a fault finds its slot as its predecessor left it.
  slot_at(slot_).store(0, std::memory_order_seq_cst);
  connections_at(slot_).store(0, std::memory_order_relaxed);
  ended_at(slot_).store(0, std::memory_order_relaxed);
}

BusyBoard::~BusyBoard() {
  if (map_ == nullptr) return;
  slot_at(slot_).store(0, std::memory_order_seq_cst);
  connections_at(slot_).store(0, std::memory_order_relaxed);
  ::munmap(map_, bytes_);
}

std::size_t BusyBoard::busy() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < slots_; ++i) n += slot_at(i).load(std::memory_order_seq_cst) != 0 ? 1 : 0;
  return n;
}

void BusyBoard::set_connections(std::size_t open) {
  // A drop is first the connections this process chose to close.
  if (open < open_) closing_ -= std::min(closing_, open_ - open);
  open_ = open;
  connections_at(slot_).store(static_cast<std::uint32_t>(std::min<std::size_t>(open, UINT32_MAX)),
                              std::memory_order_relaxed);
}

bool BusyBoard::close_one() {
  // Against the fewest any process holds, not the mean: a connection closed lands on a process
  // the kernel picks blindly, so with many connections a rule that asks for an even share
  // would close them again and again.
  std::size_t fewest = SIZE_MAX;
  for (std::size_t i = 0; i < slots_; ++i)
    fewest = std::min<std::size_t>(fewest,
                                   i == slot_ ? open_ - closing_ : connections_at(i).load(std::memory_order_relaxed));
  if (open_ - closing_ <= fewest + 1) return false;
  ++closing_;
  return true;
}

// Marks first, then counts: of two processes that begin together at least one
// sees the other, so two never both take every core.
BusyBoard::Mark::Mark(BusyBoard& board) : board_(board) {
  board_.slot_at(board_.slot_).store(1, std::memory_order_seq_cst);
  const auto now = now_ns();
  const auto quiet = static_cast<std::uint64_t>(std::chrono::nanoseconds(kQuiet).count());
  alone_ = true;
  for (std::size_t i = 0; i < board_.slots_ && alone_; ++i) {
    if (i == board_.slot_) continue;
    alone_ = board_.slot_at(i).load(std::memory_order_seq_cst) == 0 &&
             now - std::min(now, board_.ended_at(i).load(std::memory_order_relaxed)) >= quiet;
  }
}

BusyBoard::Mark::~Mark() {
  board_.ended_at(board_.slot_).store(now_ns(), std::memory_order_relaxed);
  board_.slot_at(board_.slot_).store(0, std::memory_order_seq_cst);
}

std::unique_ptr<BusyBoard> busy_board_from_environment() {
  const char* path = std::getenv("TAVRIN_CORE_BOARD");
  if (path == nullptr || *path == '\0') return nullptr;
  const char* slot = std::getenv("TAVRIN_CORE_SLOT");
  const std::string_view text = slot != nullptr ? slot : "";
  const auto slash = text.find('/');
  std::size_t i = 0;
  std::size_t n = 0;
  const auto read = [](std::string_view s, std::size_t& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  if (slash == std::string_view::npos || !read(text.substr(0, slash), i) || !read(text.substr(slash + 1), n) ||
      n == 0 || i >= n || n > 4096)
    throw std::runtime_error("TAVRIN_CORE_SLOT must read i/N with 0 <= i < N <= 4096, not \"" + std::string(text) +
                             "\"");
  return std::make_unique<BusyBoard>(path, n, i);
}

}  // namespace tavrin
