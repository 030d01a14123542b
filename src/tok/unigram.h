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
// Nodes with many children index a dense 256-entry row; the others keep a short
// label list that is scanned.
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
  // Above this many children a node gets a dense row.
  static constexpr std::uint32_t kDenseFrom = 12;
  struct Node {
    std::int32_t value = -1;
    std::uint32_t first = 0;  // into labels_/targets_, or the dense row's start in dense_
    std::uint32_t count = 0;
  };
  std::uint32_t child(std::uint32_t node, unsigned char b) const {
    const Node& n = nodes_[node];
    if (n.count > kDenseFrom) return dense_[n.first + b];
    const unsigned char* labels = labels_.data() + n.first;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      if (labels[k] == b) return targets_[n.first + k];
    }
    return kNone;
  }

  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> targets_;
  std::vector<std::uint32_t> dense_;
};

// SentencePiece's unigram model: the segmentation with the best total piece score
// (Viterbi); characters no piece covers become the unknown piece, runs of them one.
class UnigramModel final : public Model {
 public:
  UnigramModel(std::vector<std::pair<std::string, double>> pieces, std::optional<std::size_t> unk_id,
               bool byte_fallback);
  static ModelPtr from_json(const nlohmann::json& j);

  // Words repeat: results are kept per thread for short words.
  void tokenize(std::string_view piece, std::vector<Token>& out) const override;
  void tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override;
  std::size_t vocab_size() const override { return pieces_.size(); }

  // One piece of a segmentation: the byte range and the vocabulary id, unk_id for a
  // (fused) unknown run.
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t id;
  };
  // The best segmentation of text, unknown runs fused.
  void segment(std::string_view text, std::vector<Range>& out) const;

 private:
  // A token of a word: range, id and whether its text is the vocabulary's spelling
  // (a byte-fallback token) rather than the range's text.
  struct Piece {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t id;
    bool spelled;
  };
  void pieces_uncached(std::string_view word, std::vector<Piece>& out) const;
  // Calls emit(piece) for each token of word, through the thread's word cache.
  template <typename Emit>
  void for_each_piece(std::string_view word, Emit&& emit) const;

  std::vector<std::pair<std::string, double>> pieces_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::optional<std::size_t> unk_id_;
  bool byte_fallback_;
  double min_score_ = 0.0;
  std::vector<double> scores_;  // by id, apart from the strings for the Viterbi pass
  PieceTrie trie_;
  std::uint64_t serial_;  // tells the per-thread word caches of models apart
};

}  // namespace tavrin::tok
