#include "src/tok/bpe_merge.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "src/tok/scratch.h"

namespace tavrin::tok {

MergeTable::MergeTable(std::size_t merges) {
  std::size_t cap = 16;
  while (cap < merges * 2) cap <<= 1;
  entries_.assign(cap, Entry{kEmpty, {0, 0}});
  mask_ = cap - 1;
  filter_.assign((std::size_t{1} << kFilterLog2) / 64, 0);
}

void MergeTable::insert(std::uint32_t left, std::uint32_t right, Merge merge) {
  const std::uint64_t key = (std::uint64_t{left} << 32) | right;
  const std::uint64_t h = mix(key);
  const std::uint64_t bit = h >> (64 - kFilterLog2);
  filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    Entry& e = entries_[i];
    if (e.key == key || e.key == kEmpty) {
      e = Entry{key, merge};
      return;
    }
  }
}

namespace {

// The join of a pair at position i as rank << 32 | i: ranks are unique to a pair,
// so the smallest value is the best pair and, among equal ranks, the leftmost.
constexpr std::uint64_t kNoMerge = ~std::uint64_t{0};

// Symbols keep their positions while merged (a joined-away one gets len 0, the left
// one of a pair holds it), so the positions in `pairs` stay valid and finding the
// best pair is a branch-free minimum.
struct ScanBuffers {
  std::uint64_t* pairs;   // pairs[i]: the join of symbol i with the next live one
  std::uint32_t* joined;  // the id that join makes
  std::uint32_t* next;    // the next live symbol after i (n at the end)
  std::uint32_t* prev;    // the live symbol before i
};

void scan(const MergeTable& table, std::vector<BpeSymbol>& symbols, ScanBuffers b) {
  BpeSymbol* s = symbols.data();
  const std::size_t n = symbols.size();
  auto set_pair = [&](std::size_t i, std::size_t j) {
    const MergeTable::Merge* m = table.find(s[i].id, s[j].id);
    b.pairs[i] = m == nullptr ? kNoMerge : (std::uint64_t{m->rank} << 32) | i;
    if (m != nullptr) b.joined[i] = m->new_id;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    set_pair(i, i + 1);
    b.next[i] = static_cast<std::uint32_t>(i + 1);
    b.prev[i + 1] = static_cast<std::uint32_t>(i);
  }
  b.pairs[n - 1] = kNoMerge;
  b.next[n - 1] = static_cast<std::uint32_t>(n);
  while (true) {
    std::uint64_t best = kNoMerge;
    for (std::size_t i = 0; i + 1 < n; ++i) best = std::min(best, b.pairs[i]);
    if (best == kNoMerge) break;
    const auto i = static_cast<std::uint32_t>(best);
    const std::uint32_t j = b.next[i];
    s[i].id = b.joined[i];
    s[i].len += s[j].len;
    s[j].len = 0;
    b.pairs[j] = kNoMerge;
    const std::uint32_t k = b.next[j];
    b.next[i] = k;
    if (k < n) {
      b.prev[k] = i;
      set_pair(i, k);
    } else {
      b.pairs[i] = kNoMerge;
    }
    if (i > 0) set_pair(b.prev[i], i);
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i].len != 0) s[w++] = s[i];
  }
  symbols.resize(w);
}

}  // namespace

void merge_by_scan(const MergeTable& table, std::vector<BpeSymbol>& symbols) {
  const std::size_t n = symbols.size();
  if (n < 2) return;
  if (n <= kScannedSymbols) {
    std::array<std::uint64_t, kScannedSymbols> pairs;
    std::array<std::uint32_t, kScannedSymbols> joined, next, prev;
    scan(table, symbols, {pairs.data(), joined.data(), next.data(), prev.data()});
    return;
  }
  std::vector<std::uint64_t> pairs(n);
  std::vector<std::uint32_t> joined(n), next(n), prev(n);
  scan(table, symbols, {pairs.data(), joined.data(), next.data(), prev.data()});
}

void merge_by_heap(const MergeTable& table, std::vector<BpeSymbol>& symbols) {
  const std::size_t n = symbols.size();
  if (n < 2) return;

  // A linked list over the symbols; merged-away symbols get len 0.
  thread_local std::vector<std::int32_t> prev, next;
  prev.resize(n);
  next.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<std::int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1;
  }
  // Candidates ordered by rank, then position; stale ones are skipped when popped.
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t new_id;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  thread_local std::vector<Candidate> queue;
  queue.clear();
  const auto later = std::greater<Candidate>{};
  auto push = [&](Candidate c) {
    queue.push_back(c);
    std::push_heap(queue.begin(), queue.end(), later);
  };
  // The first candidates are heaped at once, in linear time. (rank, position) orders
  // them totally, so the pops do not depend on how the heap was built.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (const MergeTable::Merge* m = table.find(symbols[i].id, symbols[i + 1].id)) {
      queue.push_back({m->rank, static_cast<std::uint32_t>(i), m->new_id});
    }
  }
  std::make_heap(queue.begin(), queue.end(), later);
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), later);
    const Candidate top = queue.back();
    queue.pop_back();
    const std::uint32_t pos = top.pos;
    if (symbols[pos].len == 0 || next[pos] < 0) continue;
    const auto right = static_cast<std::uint32_t>(next[pos]);
    const MergeTable::Merge* m = table.find(symbols[pos].id, symbols[right].id);
    if (m == nullptr || m->new_id != top.new_id || m->rank != top.rank) continue;
    symbols[pos].id = top.new_id;
    symbols[pos].len += symbols[right].len;
    symbols[right].len = 0;
    next[pos] = next[right];
    if (next[right] >= 0) prev[static_cast<std::size_t>(next[right])] = static_cast<std::int32_t>(pos);
    if (prev[pos] >= 0) {
      const auto p = static_cast<std::uint32_t>(prev[pos]);
      if (const MergeTable::Merge* pm = table.find(symbols[p].id, symbols[pos].id)) push({pm->rank, p, pm->new_id});
    }
    if (next[pos] >= 0) {
      const auto q = static_cast<std::uint32_t>(next[pos]);
      if (const MergeTable::Merge* nm = table.find(symbols[pos].id, symbols[q].id)) push({nm->rank, pos, nm->new_id});
    }
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (symbols[i].len != 0) symbols[w++] = symbols[i];
  }
  symbols.resize(w);
  trim_scratch(prev);
  trim_scratch(next);
  trim_scratch(queue);
}

void merge_symbols(const MergeTable& table, std::vector<BpeSymbol>& symbols) {
  if (symbols.size() <= kScannedSymbols) {
    merge_by_scan(table, symbols);
  } else {
    merge_by_heap(table, symbols);
  }
}

}  // namespace tavrin::tok
