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
    bool found = false;
    // Each step reads one run of edges, which carries the value and run of the child.
    std::uint32_t begin = 0;
    std::uint32_t count = 256;  // the root's run is indexed by byte
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      const Edge* e = nullptr;
      if (i == 0) {
        e = &edges_[b];
        if (e->child_count == 0 && e->value == kNone) break;
      } else {
        for (std::uint32_t k = begin, end = begin + count; k < end; ++k) {
          if (edges_[k].label == b) {
            e = &edges_[k];
            break;
          }
        }
        if (e == nullptr) break;
      }
      if (e->value != kNone) {
        found = true;
        length = i + 1;
        value = e->value;
      }
      begin = e->child_begin;
      count = e->child_count;
      if (count == 0) break;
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
  // Frozen form: the root's 256 edges first, then each node's edges side by side.
  struct Edge {
    std::uint32_t child_begin = 0;
    std::uint32_t value = kNone;
    std::uint16_t child_count = 0;
    unsigned char label = 0;
  };
  std::vector<Edge> edges_;
};

}  // namespace tavrin::tok
