#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::tok {

// Byte trie answering "the longest entry that starts the text" in one pass, for
// greedy longest-match tokenizers. Filled with insert(), then freeze() packs it
// into flat arrays for lookups; immutable afterwards.
class PrefixTrie {
 public:
  PrefixTrie();
  void insert(std::string_view key, std::uint32_t value);
  void freeze();

  // Longest inserted key that is a prefix of text: its length and value.
  bool longest_prefix(std::string_view text, std::size_t& length, std::uint32_t& value) const {
    if (text.empty()) return false;
    bool found = false;
    const Edge* e = &edges_[static_cast<unsigned char>(text[0])];  // the root's edges are indexed by byte
    for (std::size_t i = 0;;) {
      if (e->value != kNone) {
        found = true;
        length = i + 1;
        value = e->value;
      }
      if (++i == text.size() || e->child_count == 0) break;
      // Labels sit apart from the edges, so the search reads few cache lines.
      const unsigned char* labels = labels_.data() + e->child_begin;
      const auto b = static_cast<unsigned char>(text[i]);
      std::uint32_t k = 0;
      if (e->dense != kNone) {
        k = dense_[e->dense + b];
        if (k == 0) break;
        --k;
      } else {
        while (k < e->child_count && labels[k] != b) ++k;
        if (k == e->child_count) break;
      }
      e = &edges_[e->child_begin + k];
    }
    return found;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct BuildNode {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::uint32_t value = kNone;
  };
  std::vector<BuildNode> build_;
  // Frozen form: the root's 256 edges first, then each node's edges side by side;
  // labels_[k] is the byte of edges_[k].
  // Nodes with many children find them through a table indexed by byte instead.
  static constexpr std::uint32_t kDenseFrom = 12;
  struct Edge {
    std::uint32_t child_begin = 0;
    std::uint32_t value = kNone;
    std::uint32_t child_count = 0;
    std::uint32_t dense = kNone;  // where the node's table starts in dense_
  };
  std::vector<Edge> edges_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint16_t> dense_;  // per table, 256 entries: 1 + child index, 0 for none
};

}  // namespace tavrin::tok
