#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/model.h"
#include "src/tok/prefix_trie.h"
#include "src/tok/vocab.h"

namespace tavrin::tok {

// Greedy longest-match-first subwords; a word that cannot be covered, or that is
// too long, becomes the unknown token.
class WordPieceModel final : public Model {
 public:
  WordPieceModel(Vocab vocab, std::string unk_token, std::string continuing_subword_prefix,
                 std::size_t max_input_chars_per_word);
  static ModelPtr from_json(const nlohmann::json& j);

  void tokenize(std::string_view piece, std::vector<Token>& out) const override;
  void tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.id(token); }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // Calls emit(id, start, length) for each subword of the word; false (after some
  // calls perhaps) when the word is unknown.
  template <typename Emit>
  bool split_word(std::string_view piece, Emit&& emit) const;
  bool too_long(std::string_view piece) const;
  std::uint32_t unknown_id() const;

  Vocab vocab_;
  std::string unk_token_;
  std::optional<std::uint32_t> unk_id_;
  std::string prefix_;
  std::size_t max_chars_;
  PrefixTrie starts_;         // every token, for the start of a word
  PrefixTrie continuations_;  // tokens with the prefix, prefix removed

  // Whole words that are tokens, the common case: one hash lookup instead of a walk
  // down the trie.
  class WordTable {
   public:
    void build(const Vocab& vocab);
    const std::uint32_t* find(std::string_view word) const;

   private:
    struct Entry {
      std::uint32_t offset;
      std::uint32_t length;
      std::uint32_t id;
    };
    std::vector<std::uint64_t> slots_;  // high half: hash bits, low half: 1 + entry index; 0 empty
    std::vector<Entry> entries_;
    std::string keys_;
    std::uint64_t mask_ = 0;
  };
  WordTable words_;
};

// Whole pieces looked up in the vocabulary, or the unknown token.
class WordLevelModel final : public Model {
 public:
  WordLevelModel(Vocab vocab, std::string unk_token) : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)) {}
  static ModelPtr from_json(const nlohmann::json& j);

  void tokenize(std::string_view piece, std::vector<Token>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.id(token); }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::string unk_token_;
};

// Reads {"token": id, ...}.
Vocab vocab_from_json(const nlohmann::json& j, const std::string& what);

}  // namespace tavrin::tok
