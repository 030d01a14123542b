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
}

void MergeTable::insert(std::uint32_t left, std::uint32_t right, Merge merge) {
  const std::uint64_t key = (std::uint64_t{left} << 32) | right;
  for (std::uint64_t i = slot(key);; i = (i + 1) & mask_) {
    Entry& e = entries_[i];
    if (e.key == key || e.key == kEmpty) {
      e = Entry{key, merge};
      return;
    }
  }
}

namespace {

// A pair's merge as rank << 32 | merged id: ranks are unique to a pair, so the
// smallest value is the best pair and ties are the same pair.
constexpr std::uint64_t kNoMerge = ~std::uint64_t{0};

std::uint64_t pair_merge(const MergeTable& table, BpeSymbol a, BpeSymbol b) {
  const MergeTable::Merge* m = table.find(a.id, b.id);
  return m == nullptr ? kNoMerge : (std::uint64_t{m->rank} << 32) | m->new_id;
}

// pairs[i] holds the merge of symbols i and i + 1; a join drops the right symbol and
// its pair, so both arrays stay dense and the leftmost best is the first found.
void scan(const MergeTable& table, std::vector<BpeSymbol>& symbols, std::uint64_t* pairs) {
  BpeSymbol* s = symbols.data();
  std::size_t n = symbols.size();
  for (std::size_t i = 0; i + 1 < n; ++i) pairs[i] = pair_merge(table, s[i], s[i + 1]);
  while (n > 1) {
    std::size_t best = 0;
    std::uint64_t best_merge = pairs[0];
    for (std::size_t i = 1; i + 1 < n; ++i) {
      if (pairs[i] < best_merge) {
        best_merge = pairs[i];
        best = i;
      }
    }
    if (best_merge == kNoMerge) break;
    s[best].id = static_cast<std::uint32_t>(best_merge);
    s[best].len += s[best + 1].len;
    std::memmove(s + best + 1, s + best + 2, (n - best - 2) * sizeof(BpeSymbol));
    if (best + 3 < n) std::memmove(pairs + best + 1, pairs + best + 2, (n - best - 3) * sizeof(std::uint64_t));
    --n;
    if (best > 0) pairs[best - 1] = pair_merge(table, s[best - 1], s[best]);
    if (best + 1 < n) pairs[best] = pair_merge(table, s[best], s[best + 1]);
  }
  symbols.resize(n);
}

}  // namespace

void merge_by_scan(const MergeTable& table, std::vector<BpeSymbol>& symbols) {
  if (symbols.size() < 2) return;
  if (symbols.size() <= kScannedSymbols) {
    std::array<std::uint64_t, kScannedSymbols> pairs;
    scan(table, symbols, pairs.data());
    return;
  }
  std::vector<std::uint64_t> pairs(symbols.size());
  scan(table, symbols, pairs.data());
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
