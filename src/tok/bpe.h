#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/bpe_merge.h"
#include "src/tok/model.h"
#include "src/tok/vocab.h"

namespace tavrin::tok {

// Byte-pair encoding: a piece starts as one symbol per character and the pair of
// neighbours with the best (lowest) merge rank is joined, leftmost first, until no
// pair has a merge.
class BpeModel final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  // Merges are (left, right) token pairs, best first. Throws TokenizerError when a
  // merge names a token (or makes one) that is not in the vocabulary.
  BpeModel(Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges, Options options);
  static ModelPtr from_json(const nlohmann::json& j);

  void tokenize(std::string_view piece, std::vector<Token>& out) const override;
  void tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.id(token); }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }
  std::string_view word_start() const override { return word_start_; }

  // One symbol of a merged piece: its id and how many bytes of the piece it covers.
  using Symbol = BpeSymbol;

 private:
  // The symbols of a piece before merging; throws when the unknown token is needed
  // but missing from the vocabulary.
  void initial_symbols(std::string_view piece, std::vector<Symbol>& out) const;
  void merge(std::string_view piece, std::vector<Symbol>& symbols) const;
  // The merged symbols of one word, through the per-thread cache; valid until the
  // next call.
  std::span<const Symbol> word_symbols(std::string_view word) const;
  // Calls emit(symbol, start offset) for every symbol of the piece.
  template <typename Emit>
  void for_each_symbol(std::string_view piece, Emit&& emit) const;

  Vocab vocab_;
  Options options_;
  MergeTable merges_;
  // Ids of one-character pieces below U+0200 without prefix or suffix (-1: none),
  // the common case of byte-level vocabularies.
  std::array<std::int32_t, 512> small_chars_{};
  std::array<std::int32_t, 256> byte_fallback_ids_{};
  // A character before which no merge ever joins (see the constructor), when the
  // vocabulary has one: a piece is then merged word by word, which gives the same
  // symbols, keeps words short and lets the word cache work on texts that are one
  // piece (Llama).
  std::string word_start_;
  std::uint64_t cache_key_;  // tells this model's entries apart in the per-thread cache
};

}  // namespace tavrin::tok
