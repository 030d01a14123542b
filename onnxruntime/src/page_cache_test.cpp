/*
 * Checks the page-cache loader against a real temporary file: mincore on a fresh mapping counts
 * the pages that stayed resident, and a second read compares the content. A path that cannot be
 * opened must come back as a message.
 */
#include "onnxruntime/src/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::ort {
namespace {

// Pages of `file` the page cache holds, by mincore on a mapping of it.
std::size_t resident_pages(const std::filesystem::path& file, std::size_t size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // The mapping keeps its own reference to the file, so the descriptor can be closed before the
  // pages are counted.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up: 3145851 bytes in 4096-byte pages need 769 entries, the last one covering 123 bytes.
  std::vector<unsigned char> in((size + page - 1) / page);
  std::size_t count = 0;
  if (::mincore(map, size, in.data()) == 0) {
    // Only the lowest bit of a mincore entry tells residency; the others are reserved.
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
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));

  EXPECT_EQ(cache_in_base_pages(file), "");
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_pages(file, size), (size + page - 1) / page);
  std::ifstream in(file, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
  std::filesystem::remove(file);
}

TEST(PageCache, AMissingFileIsReportedNotThrown) { EXPECT_NE(cache_in_base_pages("/nonexistent/model.onnx.data"), ""); }

}  // namespace
}  // namespace tavrin::ort
