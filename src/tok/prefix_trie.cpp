/*
 * Builds a byte trie in two stages. insert() grows nodes linked by index in build_, and freeze()
 * then copies them into the flat edges_, labels_ and dense_ arrays that lookups read. freeze()
 * empties build_, so neither insert() nor a second freeze() may follow it.
 */
#include "src/tok/prefix_trie.h"

#include "src/tok/error.h"

namespace tavrin::tok {

PrefixTrie::PrefixTrie() : build_(1), edges_(256) {}

void PrefixTrie::insert(std::string_view key, std::uint32_t value) {
  if (key.empty()) return;  // an empty match never helps a greedy tokenizer
  if (value == kNone) throw TokenizerError("token id out of range");
  std::uint32_t node = 0;
  for (char ch : key) {
    const auto b = static_cast<unsigned char>(ch);
    // Node 0 is the root and no edge leads back to it, so 0 can mean that no child was found.
    std::uint32_t next = 0;
    for (const auto& [byte, idx] : build_[node].next) {
      if (byte == b) next = idx;
    }
    if (next == 0) {
      next = static_cast<std::uint32_t>(build_.size());
      build_[node].next.emplace_back(b, next);
      build_.emplace_back();
    }
    node = next;
  }
  // Inserting the same key again replaces its value.
  build_[node].value = value;
}

void PrefixTrie::freeze() {
  // Breadth first: a node's edges are laid out when the node is reached.
  edges_.assign(256, Edge{});
  labels_.resize(256);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue;  // (build node, its edge)
  for (const auto& [byte, idx] : build_[0].next) {
    labels_[byte] = byte;
    queue.emplace_back(idx, byte);
  }
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const auto [node, edge] = queue[q];
    // build_ does not grow here, so this reference holds; edges_ does grow below, so it is reached
    // by index each time.
    const BuildNode& n = build_[node];
    edges_[edge].value = n.value;
    edges_[edge].child_begin = static_cast<std::uint32_t>(edges_.size());
    edges_[edge].child_count = static_cast<std::uint32_t>(n.next.size());
    if (n.next.size() >= kDenseFrom) {
      edges_[edge].dense = static_cast<std::uint32_t>(dense_.size());
      dense_.resize(dense_.size() + 256, 0);
      for (std::size_t k = 0; k < n.next.size(); ++k) {
        dense_[edges_[edge].dense + n.next[k].first] = static_cast<std::uint16_t>(k + 1);
      }
    }
    for (const auto& [byte, idx] : n.next) {
      queue.emplace_back(idx, static_cast<std::uint32_t>(edges_.size()));
      edges_.push_back(Edge{});
      labels_.push_back(byte);
    }
  }
  build_.clear();
  build_.shrink_to_fit();
}

}  // namespace tavrin::tok
