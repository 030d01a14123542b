#pragma once
// BPE merging of one word's symbols: the pair of neighbours with the lowest merge
// rank is joined, leftmost among equals, until no pair has a merge.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::tok {

// One symbol of a word: its id and how many bytes of the word it covers.
struct BpeSymbol {
  std::uint32_t id;
  std::uint32_t len;
};

// (left id, right id) → (rank, merged id), open addressing over a flat array.
class MergeTable {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };

  explicit MergeTable(std::size_t merges = 0);
  // A pair inserted twice keeps its last rank, as the reference's map does.
  void insert(std::uint32_t left, std::uint32_t right, Merge merge);
  const Merge* find(std::uint32_t left, std::uint32_t right) const {
    const std::uint64_t key = (std::uint64_t{left} << 32) | right;
    const std::uint64_t h = mix(key);
    // Most pairs that have no merge stop at the filter, which stays in the cache
    // where the table (megabytes) does not.
    const std::uint64_t bit = h >> (64 - kFilterLog2);
    if ((filter_[bit >> 6] >> (bit & 63) & 1) == 0) return nullptr;
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.key == key) return &e.merge;
      if (e.key == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Entry {
    std::uint64_t key;  // left id << 32 | right id; kEmpty when unused
    Merge merge;
  };
  static std::uint64_t mix(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return key;
  }
  static constexpr unsigned kFilterLog2 = 18;  // bits: 32 KB

  std::vector<Entry> entries_;  // power-of-two size, at most half full
  std::uint64_t mask_ = 0;
  std::vector<std::uint64_t> filter_;  // a bit per hash of every pair in the table
};

// Words of up to this many symbols are merged by scanning their pairs for the best
// one, which beats a heap there (src/tok/bpe_merge_bench.cpp); longer ones by a heap.
inline constexpr std::size_t kScannedSymbols = 64;

// Merges `symbols` in place; the result does not depend on which of the two ways.
void merge_symbols(const MergeTable& table, std::vector<BpeSymbol>& symbols);
// The two ways, for the benchmark and the tests: scanning takes any length (at a
// cost quadratic in it), the heap's is n log n.
void merge_by_scan(const MergeTable& table, std::vector<BpeSymbol>& symbols);
void merge_by_heap(const MergeTable& table, std::vector<BpeSymbol>& symbols);

}  // namespace tavrin::tok
