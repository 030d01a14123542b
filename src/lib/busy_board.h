#pragma once
// Which of the processes that share a machine's cores and one port are
// computing now, and how many connections each holds: one slot each in a small
// file they all map. A process lends its cores to a lone request only while no
// other process computes; under load each one runs on a core of its own. The
// kernel hands connections to the processes blindly, so a process that holds
// two more than another closes one after an answer, and its client's new
// connection may go to another. A process that dies leaves its slot as it was
// until it is started again on the same slot, which clears it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tavrin {

class BusyBoard {
 public:
  // Maps `path` (created with mode 0600 when missing; an existing file must be
  // a regular file of this user's) for `slots` processes, this one owning
  // `slot`, which is cleared. Throws std::runtime_error saying what failed.
  BusyBoard(const std::filesystem::path& path, std::size_t slots, std::size_t slot);
  ~BusyBoard();
  BusyBoard(const BusyBoard&) = delete;
  BusyBoard& operator=(const BusyBoard&) = delete;

  // A process that computed this recently counts as computing still: under
  // load a process's runs follow each other with gaps far shorter than this,
  // and a run on every core beside a run of another process's would wait for
  // threads the other one's run keeps from their cores.
  static constexpr std::chrono::microseconds kQuiet{1000};

  // Marks this process busy while it lives; alone() says whether no other
  // process was marked when it began, nor in the kQuiet before.
  class Mark {
   public:
    explicit Mark(BusyBoard& board);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    bool alone() const { return alone_; }

   private:
    BusyBoard& board_;
    bool alone_;
  };

  // Slots marked busy now, this process's own included.
  std::size_t busy() const;
  std::size_t slots() const { return slots_; }

  // This process's open connections, published for the others. The two calls
  // below belong to the thread that owns the connections.
  void set_connections(std::size_t open);
  // Whether this process holds at least two connections more than the process
  // that holds the fewest, counting the ones it already decided to close as
  // gone: true means close one more.
  bool close_one();

 private:
  // One cache line a slot: processes marking their own never contend.
  struct alignas(64) Slot {
    std::uint32_t busy;
    std::uint32_t connections;
    std::uint64_t ended_ns;  // when its last run ended, on the machine's monotonic clock
  };
  Slot& slot(std::size_t i) const { return static_cast<Slot*>(map_)[i]; }
  std::atomic_ref<std::uint32_t> slot_at(std::size_t i) const { return std::atomic_ref(slot(i).busy); }
  std::atomic_ref<std::uint32_t> connections_at(std::size_t i) const { return std::atomic_ref(slot(i).connections); }
  std::atomic_ref<std::uint64_t> ended_at(std::size_t i) const { return std::atomic_ref(slot(i).ended_ns); }

  std::size_t slots_;
  std::size_t slot_;
  std::size_t bytes_;
  void* map_ = nullptr;
  std::size_t open_ = 0;     // this process's connections
  std::size_t closing_ = 0;  // of them, decided to close and not closed yet
};

// The board a process of `serve-cores.sh --share-cores` joins: TAVRIN_CORE_BOARD
// names the file, TAVRIN_CORE_SLOT "i/N" its slot of N. Null when the first is
// unset; throws std::runtime_error for a slot that does not read or a file that
// cannot be mapped.
std::unique_ptr<BusyBoard> busy_board_from_environment();

}  // namespace tavrin
