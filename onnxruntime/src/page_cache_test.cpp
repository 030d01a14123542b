/*
 * Checks the page cache reader against real files in the test's temporary folder, and the checksum
 * against the ways a file can be cut, split or altered. resident_pages asks the kernel how much of
 * a file is cached, which the first test compares with the file's page count.
 */
#include "onnxruntime/src/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::ort {
namespace {

// Pages of `file` the page cache holds, by mincore on a mapping of it.
std::size_t resident_pages(const std::filesystem::path& file, std::size_t size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  // Counts as nothing cached, so the comparison in the test fails instead of reading a bad
  // mapping.
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  std::size_t count = 0;
  if (::mincore(map, size, in.data()) == 0) {
    // Only the lowest bit of each mincore byte tells whether the page is resident.
    for (const unsigned char c : in) count += c & 1U;
  }
  ::munmap(map, size);
  return count;
}

TEST(PageCache, LeavesTheWholeFileCachedAndUnchanged) {
  const auto file = std::filesystem::path(::testing::TempDir()) / ("page_cache_" + std::to_string(::getpid()));
  const std::size_t size = 3 * 1024 * 1024 + 123;  // not a whole number of pages
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
  // before the file is read.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));

  EXPECT_EQ(cache_in_base_pages(file), "");
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages this is 768 full pages and one for the last 123 bytes, 769 in all.
  EXPECT_EQ(resident_pages(file, size), (size + page - 1) / page);
  std::ifstream in(file, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
  std::filesystem::remove(file);
}

TEST(PageCache, ChecksumIsTheSameInAnyPiecesAndSeesEveryChange) {
  std::string bytes(100'003, '\0');
  // The shifted term keeps the pattern from repeating every 256 bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const auto whole = [](const std::string& b) {
    Checksum sum;
    sum.add(b.data(), b.size());
    return sum.value();
  };
  const std::uint64_t want = whole(bytes);
  // 31, 32 and 33 fall just short of, on and just past the 32-byte block, so held bytes are
  // carried over in different ways.
  for (const std::size_t piece : {1, 7, 31, 32, 33, 4096, 65'537}) {
    Checksum sum;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      sum.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(sum.value(), want) << piece;
  }
  // One bit anywhere, a byte fewer or more, or a word moved: another value.
  for (const std::size_t at : {0, 5, 31, 32, 50'000, 99'999, 100'002}) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 1);
    EXPECT_NE(whole(flipped), want) << at;
  }
  EXPECT_NE(whole(bytes.substr(0, bytes.size() - 1)), want);
  EXPECT_NE(whole(bytes + '\0'), want);
  std::string swapped = bytes;
  // The first two words go to different lanes, so this fails if lanes were combined without regard
  // to order.
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(whole(swapped), want);
  EXPECT_NE(whole(std::string(64, '\0')), whole(std::string(65, '\0')));

  // The file read into the page cache sums to the same.
  const auto file = std::filesystem::path(::testing::TempDir()) / ("page_cache_sum_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Checksum read;
  EXPECT_EQ(cache_in_base_pages(file, &read), "");
  EXPECT_EQ(read.value(), want);
  std::filesystem::remove(file);
}

TEST(PageCache, AMissingFileIsReportedNotThrown) { EXPECT_NE(cache_in_base_pages("/nonexistent/model.onnx.data"), ""); }

}  // namespace
}  // namespace tavrin::ort
