#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/model.h"
#include "src/tok/vocab.h"

namespace tavrin::tok {

// Byte trie over the pieces of a vocabulary, for "every piece that starts here".
class PieceTrie {
 public:
  void build(const std::vector<std::string>& keys);
  // Calls fn(length, key index) for every key that is a prefix of text, shortest first.
  template <typename Fn>
  void common_prefixes(std::string_view text, Fn&& fn) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].value >= 0) fn(i + 1, static_cast<std::size_t>(nodes_[node].value));
    }
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Node {
    std::int32_t value = -1;
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
  };
  std::uint32_t child(std::uint32_t node, unsigned char b) const;

  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> targets_;
};

// SentencePiece's unigram model: the segmentation with the best total piece score
// (Viterbi); characters no piece covers become the unknown piece, runs of them one.
class UnigramModel final : public Model {
 public:
  UnigramModel(std::vector<std::pair<std::string, double>> pieces, std::optional<std::size_t> unk_id,
               bool byte_fallback);
  static ModelPtr from_json(const nlohmann::json& j);

  void tokenize(std::string_view piece, std::vector<Token>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override;
  std::size_t vocab_size() const override { return pieces_.size(); }

  // The best segmentation of text as byte ranges, unknown runs fused.
  void segment(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  std::vector<std::pair<std::string, double>> pieces_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::optional<std::size_t> unk_id_;
  bool byte_fallback_;
  double min_score_ = 0.0;
  PieceTrie trie_;
};

}  // namespace tavrin::tok
