/*
 * Splits words into vocabulary tokens, greedily into subwords or as whole pieces, and loads both
 * kinds of model from JSON. The WordPiece constructor derives two tries and a hash table of whole
 * words from the vocabulary. Both of its tokenizing methods check the length first, then run one
 * shared split that tries the table before the tries and reports each subword to a callback. When
 * the split fails, the subwords already written are dropped and one unknown token stands for the
 * whole word.
 */
#include "src/tok/wordpiece.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "src/tok/json_util.h"
#include "src/tok/word_cache.h"

namespace tavrin::tok {

Vocab vocab_from_json(const nlohmann::json& j, const std::string& what) {
  const auto& v = json::require(j, what, "vocab");
  if (!v.is_object()) json::fail(what, "field 'vocab' must map tokens to ids");
  Vocab vocab;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& token = it.key();
    if (!unicode::is_valid_utf8(token)) json::fail(what, "vocabulary holds a token that is not valid UTF-8");
    vocab.add(token, json::as_id(it.value(), what, "vocab"));
  }
  return vocab;
}

void WordPieceModel::WordTable::build(const Vocab& vocab) {
  // At least two slots per token, so there is always an empty one to end the probing here and in
  // find(). 20 tokens need 40 slots and get 64. A power of two lets mask_ wrap the index.
  std::size_t size = 16;
  while (size < vocab.size() * 2) size *= 2;
  slots_.assign(size, 0);
  mask_ = size - 1;
  entries_.reserve(vocab.size());
  vocab.for_each([&](std::string_view token, std::uint32_t id) {
    if (token.empty()) return;
    const std::uint64_t h = hash_word(token);
    std::uint64_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    entries_.push_back({static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(token.size()), id});
    keys_.append(token);
    // entries_.size() is read after the push, so it is the new index plus one: a used slot is
    // nonzero even if the high half of its hash is zero.
    slots_[i] = (h & 0xFFFFFFFF00000000ull) | entries_.size();
  });
}

const std::uint32_t* WordPieceModel::WordTable::find(std::string_view word) const {
  const std::uint64_t h = hash_word(word);
  const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return nullptr;
    // The hash bits kept in the slot turn away most other words without touching entries_. Equal
    // bits prove nothing, so the length and bytes are still compared.
    if ((slot & 0xFFFFFFFF00000000ull) != tag) continue;
    const Entry& e = entries_[(slot & 0xFFFFFFFFu) - 1];
    if (e.length == word.size() && std::memcmp(keys_.data() + e.offset, word.data(), word.size()) == 0) return &e.id;
  }
}

WordPieceModel::WordPieceModel(Vocab vocab, std::string unk_token, std::string prefix, std::size_t max_chars)
    : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)), prefix_(std::move(prefix)), max_chars_(max_chars) {
  unk_id_ = vocab_.id(unk_token_);
  vocab_.for_each([&](std::string_view token, std::uint32_t id) {
    starts_.insert(token, id);
    // With the prefix "##", the token "##ing" is stored here as "ing", so the bytes of the word
    // can be matched as they stand. It is in starts_ too, under its full spelling.
    if (token.starts_with(prefix_)) continuations_.insert(token.substr(prefix_.size()), id);
  });
  starts_.freeze();
  continuations_.freeze();
  words_.build(vocab_);
}

ModelPtr WordPieceModel::from_json(const nlohmann::json& j) {
  const std::string what = "model WordPiece";
  json::check_keys(j, what, {"type", "vocab", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word"});
  return std::make_unique<WordPieceModel>(vocab_from_json(j, what), json::get_string(j, what, "unk_token", "[UNK]"),
                                          json::get_string(j, what, "continuing_subword_prefix", "##"),
                                          json::get_uint(j, what, "max_input_chars_per_word", 100));
}

std::uint32_t WordPieceModel::unknown_id() const {
  // Raised only when a word needs the unknown token, so a vocabulary without one still loads and
  // serves the words it covers.
  if (!unk_id_) throw TokenizerError("WordPiece: the unknown token '" + unk_token_ + "' is not in the vocabulary");
  return *unk_id_;
}

bool WordPieceModel::too_long(std::string_view piece) const {
  // A word has at most as many characters as bytes: most need no counting.
  return piece.size() > max_chars_ && unicode::count_chars(piece) > max_chars_;
}

template <typename Emit>
bool WordPieceModel::split_word(std::string_view piece, Emit&& emit) const {
  // Greedy longest match first: the longest vocabulary entry that starts the rest
  // of the word (with the continuation prefix after the first piece).
  // Whole words are looked up at once; a word starting with a multi-byte character
  // (a CJK character is a word of its own) is rarely in the table, and the trie is short.
  if (!piece.empty() && static_cast<unsigned char>(piece[0]) < 0x80) {
    // No match can be longer than the whole word, so a hit here gives what the trie would have
    // given.
    if (const std::uint32_t* id = words_.find(piece)) {
      emit(*id, 0, piece.size());
      return true;
    }
  }
  std::size_t start = 0;
  while (start < piece.size()) {
    std::size_t len = 0;
    std::uint32_t id = 0;
    // With the tokens "play" and "##ing", "playing" matches "play" in starts_ at 0, then "ing" in
    // continuations_ at 4.
    const PrefixTrie& trie = start == 0 ? starts_ : continuations_;
    if (!trie.longest_prefix(piece.substr(start), len, id)) return false;
    emit(id, start, len);
    start += len;
  }
  return true;
}

void WordPieceModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
  const std::size_t first = out.size();
  const bool known = !too_long(piece) && split_word(piece, [&](std::uint32_t id, std::size_t start, std::size_t len) {
    std::string value;
    if (start == 0) {
      value.assign(piece.substr(0, len));
    } else {
      // The value gets its prefix back, but the offsets count only bytes of the word: "ing" at 4
      // becomes "##ing" with {4, 7}.
      value.reserve(prefix_.size() + len);
      value.assign(prefix_).append(piece.substr(start, len));
    }
    out.push_back({id, std::move(value), {start, start + len}});
  });
  if (!known) {
    // Cuts back to the size on entry, so the tokens of earlier pieces stay.
    out.resize(first);
    out.push_back({unknown_id(), unk_token_, {0, piece.size()}});
  }
}

// The same split and rollback as tokenize(), but it builds no string for each token.
void WordPieceModel::tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const {
  const std::size_t first = out.size();
  const bool known = !too_long(piece) && split_word(piece, [&](std::uint32_t id, std::size_t start, std::size_t len) {
    out.push_back({id, {start, start + len}});
  });
  if (!known) {
    out.resize(first);
    out.push_back({unknown_id(), {0, piece.size()}});
  }
}

ModelPtr WordLevelModel::from_json(const nlohmann::json& j) {
  const std::string what = "model WordLevel";
  json::check_keys(j, what, {"type", "vocab", "unk_token"});
  return std::make_unique<WordLevelModel>(vocab_from_json(j, what), json::get_string(j, what, "unk_token", "<unk>"));
}

void WordLevelModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (auto id = vocab_.id(piece)) {
    out.push_back({*id, std::string(piece), {0, piece.size()}});
    return;
  }
  // Looked up only after a miss, so a vocabulary without the unknown token fails at the first
  // piece it does not hold.
  auto unk = vocab_.id(unk_token_);
  if (!unk) throw TokenizerError("WordLevel: the unknown token '" + unk_token_ + "' is not in the vocabulary");
  out.push_back({*unk, unk_token_, {0, piece.size()}});
}

}  // namespace tavrin::tok
