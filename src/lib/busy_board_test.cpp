#include "src/lib/busy_board.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "busy-board-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
};

TEST(BusyBoard, ProcessesOnOneFileSeeEachOthersMarks) {
  Folder dir;
  const auto file = dir.path / "board";
  BusyBoard a(file, 3, 0);
  BusyBoard b(file, 3, 2);
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  {
    const BusyBoard::Mark first(a);
    EXPECT_TRUE(first.alone());
    EXPECT_EQ(b.busy(), 1u);
    const BusyBoard::Mark second(b);
    EXPECT_FALSE(second.alone());
    EXPECT_EQ(a.busy(), 2u);
  }
  EXPECT_EQ(a.busy(), 0u);
  {
    // The other one computed just now: it may well again at once.
    const BusyBoard::Mark soon(b);
    EXPECT_FALSE(soon.alone());
  }
  std::this_thread::sleep_for(BusyBoard::kQuiet);
  const BusyBoard::Mark again(b);
  EXPECT_TRUE(again.alone());
}

TEST(BusyBoard, AProcessStartedAgainClearsTheSlotItsPredecessorLeftMarked) {
  Folder dir;
  const auto file = dir.path / "board";
  BusyBoard other(file, 2, 1);
  std::optional<BusyBoard> dying(std::in_place, file, 2, 0);
  // A process killed in a run never unmarks; the mark outlives it here as it would.
  auto* mark = new BusyBoard::Mark(*dying);
  EXPECT_EQ(other.busy(), 1u);
  const BusyBoard again(file, 2, 0);
  EXPECT_EQ(other.busy(), 0u);
  ::operator delete(mark);  // its destructor would unmark the new process's slot
}

// A process gives up a connection only while it holds two more than the
// process with the fewest, and counts those it gave up until they are gone.
TEST(BusyBoard, ConnectionsAreGivenUpOnlyToEvenThemOut) {
  Folder dir;
  const auto file = dir.path / "board";
  BusyBoard mine(file, 3, 0);
  BusyBoard other(file, 3, 1);
  BusyBoard third(file, 3, 2);
  struct Case {
    std::size_t mine, other, third;
    int given_up;  // close_one() answers true this many times in a row
  };
  for (const Case& c : {Case{1, 0, 0, 0}, Case{2, 0, 0, 1}, Case{2, 1, 1, 0}, Case{5, 0, 9, 4}, Case{10, 9, 9, 0},
                        Case{12, 9, 10, 2}, Case{0, 3, 3, 0}}) {
    mine.set_connections(c.mine);
    other.set_connections(c.other);
    third.set_connections(c.third);
    int n = 0;
    while (n < 20 && mine.close_one()) ++n;
    EXPECT_EQ(n, c.given_up) << c.mine << " " << c.other << " " << c.third;
    // Those given up are closed: the count they leave holds nothing pending.
    mine.set_connections(c.mine - static_cast<std::size_t>(n));
    EXPECT_FALSE(mine.close_one());
  }
}

TEST(BusyBoard, RefusesWhatItCannotUse) {
  Folder dir;
  EXPECT_THROW(BusyBoard(dir.path / "board", 2, 2), std::runtime_error);
  EXPECT_THROW(BusyBoard(dir.path / "board", 0, 0), std::runtime_error);
  EXPECT_THROW(BusyBoard(dir.path / "missing" / "board", 2, 0), std::runtime_error);
  // A link planted where the board should be is never followed.
  fs::create_symlink(dir.path / "elsewhere", dir.path / "link");
  EXPECT_THROW(BusyBoard(dir.path / "link", 2, 0), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}

TEST(BusyBoard, FromTheEnvironment) {
  Folder dir;
  const auto file = (dir.path / "board").string();
  ::unsetenv("TAVRIN_CORE_BOARD");
  EXPECT_EQ(busy_board_from_environment(), nullptr);
  ::setenv("TAVRIN_CORE_BOARD", file.c_str(), 1);
  for (const char* bad : {"", "3", "3/3", "a/4", "1/0", "1/4x", "-1/4", "/4", "1/5000"}) {
    ::setenv("TAVRIN_CORE_SLOT", bad, 1);
    EXPECT_THROW(busy_board_from_environment(), std::runtime_error) << bad;
  }
  ::setenv("TAVRIN_CORE_SLOT", "2/4", 1);
  const auto board = busy_board_from_environment();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->slots(), 4u);
  ::unsetenv("TAVRIN_CORE_BOARD");
  ::unsetenv("TAVRIN_CORE_SLOT");
}

}  // namespace
}  // namespace tavrin
