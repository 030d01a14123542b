#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/tok/unicode.h"

namespace tavrin::tok {

using Offsets = std::pair<std::size_t, std::size_t>;

// One piece of a pattern search: a byte range of the searched text and whether it
// is a match (true) or the text between matches (false). Together the pieces cover
// the text.
struct PatternPiece {
  std::size_t start;
  std::size_t end;
  bool is_match;
};

// Something to split or replace on: a character class, a literal or a regex.
class Pattern {
 public:
  virtual ~Pattern() = default;
  virtual void find_matches(std::string_view text, std::vector<PatternPiece>& out) const = 0;
};

// Every character for which Pred holds is a match of its own.
template <typename Pred>
class CharPattern final : public Pattern {
 public:
  explicit CharPattern(Pred pred) : pred_(std::move(pred)) {}
  void find_matches(std::string_view text, std::vector<PatternPiece>& out) const override {
    if (text.empty()) {
      out.push_back({0, 0, false});
      return;
    }
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t b = i;
      const char32_t c = unicode::next_char(text, i);
      if (pred_(c)) {
        if (last < b) out.push_back({last, b, false});
        out.push_back({b, i, true});
        last = i;
      }
    }
    if (last < text.size()) out.push_back({last, text.size(), false});
  }

 private:
  Pred pred_;
};

// What every byte becomes in NormalizedString::map_bytes: one or two bytes.
struct ByteSpelling {
  std::array<std::array<char, 2>, 256> bytes{};
  std::array<std::uint8_t, 256> size{};
};

// How the matched delimiters of a split are kept.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A piece of text under normalization. It keeps the original text, the normalized
// text and, for every byte of the normalized text, the range of the original text it
// came from; all edits go through it, so offsets always point into the original.
// All bytes of one normalized character share one range (every edit keeps this).
// Offsets are absolute: they count bytes of the whole text given to the top-level
// string, also in pieces cut from it.
class NormalizedString {
 public:
  struct Span {
    std::uint32_t start;
    std::uint32_t end;
  };
  // A character of an edit and what it does to the text it replaces: 0 replaces
  // the next character, 1 is inserted, -n replaces the next character and removes
  // n more.
  struct Change {
    char32_t c;
    std::int32_t change;
  };

  NormalizedString() = default;
  explicit NormalizedString(std::string original);

  const std::string& get() const { return normalized_; }
  bool empty() const { return normalized_.empty(); }
  std::size_t size() const { return normalized_.size(); }
  // The original text this piece covers.
  std::string_view original() const;
  Offsets original_range() const { return {orig_begin_, orig_end_}; }

  // Original offsets of the normalized byte range [start, end).
  Offsets original_offsets(std::size_t start, std::size_t end) const;

  // The piece of this string covering the normalized byte range [start, end).
  NormalizedString slice(std::size_t start, std::size_t end) const;

  // Replaces the normalized byte range [start, end) by the given characters, after
  // dropping `initial_removed` characters at its start.
  void transform_range(std::size_t start, std::size_t end, const std::vector<Change>& changes,
                       std::size_t initial_removed);
  void transform(const std::vector<Change>& changes, std::size_t initial_removed) {
    transform_range(0, normalized_.size(), changes, initial_removed);
  }

  // Replaces every byte b by its spelling; it points where its character pointed.
  void map_bytes(const ByteSpelling& spell);
  // slice(start, end) followed by map_bytes(spell), without the intermediate copy.
  NormalizedString slice_mapped(std::size_t start, std::size_t end, const ByteSpelling& spell) const;

  // Keeps only the characters for which keep() holds.
  void filter(const std::function<bool(char32_t)>& keep);
  // Replaces each character by one character.
  void map(const std::function<char32_t(char32_t)>& f);

  void lowercase();
  void nfd() { decompose(false); }
  void nfkd() { decompose(true); }
  void nfc() { recompose(false); }
  void nfkc() { recompose(true); }
  void strip(bool left, bool right);
  void prepend(std::string_view s);
  // The same as prepend(s), edited in place instead of through an edit list.
  void prepend_in_place(std::string_view s);
  // Replaces every match of the pattern with content.
  void replace(const Pattern& pattern, std::string_view content);

  // Splits on the pattern's matches; empty pieces are kept (the caller drops them).
  void split(const Pattern& pattern, SplitBehavior behavior, bool invert, std::vector<NormalizedString>& out) const;
  // The same with the pattern's pieces already found (and inverted if wanted).
  void split(const std::vector<PatternPiece>& pieces, SplitBehavior behavior, std::vector<NormalizedString>& out) const;

  // What slice(0, size()) would give, made from this string in place.
  void become_whole_slice();

 private:
  void decompose(bool compat);
  // Composes the text from byte `from` on, where a starter that composes with
  // nothing before it stands.
  void compose(std::size_t from);
  // Decomposes, then composes from the first character that either step may change.
  void recompose(bool compat);
  // Per code point: true when NFC leaves the character as it is wherever it stands
  // among such characters.
  static std::vector<std::uint64_t> nfc_inert_table();
  // The same for decomposition: a starter that does not decompose.
  static std::vector<std::uint64_t> decompose_inert_table(bool compat);
  // Where the first character that decomposition may change starts, or npos.
  static std::size_t decompose_from(std::string_view text, bool compat);
  // Where the first character (ASCII never) without its bit in the table starts, or npos.
  static std::size_t first_not_in(std::string_view text, const std::vector<std::uint64_t>& table);

  // The range of the byte at k.
  Span span_at(std::size_t k) const { return identity_ || spelled_ ? compact_span_at(k) : align_[k]; }
  Span compact_span_at(std::size_t k) const;
  // Writes out the alignment of an identity or spelled string into align_.
  void materialize();
  // The range of the byte at k of a spelled string.
  Span spelled_span(std::size_t k) const;

  std::shared_ptr<const std::string> source_;
  std::uint32_t orig_begin_ = 0;
  std::uint32_t orig_end_ = 0;
  // While identity_ holds, align_ is empty and each byte points at its own character's
  // bytes, moved by base_: what a fresh string, its slices and same-length edits have.
  // This saves the alignment (8 bytes per byte) until an edit changes lengths.
  bool identity_ = false;
  // Set instead for a short identity string spelled byte by byte (map_bytes): each
  // byte points at the character of the byte its spelling stands for. extra_ marks
  // the second bytes of two-byte spellings, lead_ the first bytes of the characters
  // spelled; base_ as above.
  bool spelled_ = false;
  std::uint32_t base_ = 0;
  std::uint32_t extra_ = 0;
  std::uint32_t lead_ = 0;
  std::string normalized_;
  std::vector<Span> align_;
};

// A token found by a model or an added-token match: its id, text and byte offsets
// into the normalized text of the piece it came from.
struct Token {
  std::uint32_t id;
  std::string value;
  Offsets offsets;
};

// The tokens of a piece that is done (an added token), or none. Used like an
// optional; a pointer, since a long text has many pieces and few of them are done.
class PieceTokens {
 public:
  PieceTokens() = default;
  PieceTokens(std::nullopt_t) {}            // NOLINT(google-explicit-constructor): as optional
  PieceTokens(std::vector<Token>&& tokens)  // NOLINT(google-explicit-constructor)
      : tokens_(std::make_unique<std::vector<Token>>(std::move(tokens))) {}
  explicit operator bool() const { return tokens_ != nullptr; }
  std::vector<Token>& operator*() { return *tokens_; }
  const std::vector<Token>& operator*() const { return *tokens_; }
  std::vector<Token>* operator->() { return tokens_.get(); }
  const std::vector<Token>* operator->() const { return tokens_.get(); }

 private:
  std::unique_ptr<std::vector<Token>> tokens_;
};

// The text of one input sequence cut into pieces; a piece with tokens is done.
struct Split {
  NormalizedString normalized;
  PieceTokens tokens;
};

class PreTokenizedString {
 public:
  explicit PreTokenizedString(std::string text);

  // Replaces every piece without tokens by the pieces that fn(index, piece, out)
  // appends to out (append only); empty pieces are dropped.
  template <typename Fn>
  void split(Fn&& fn) {
    // The new pieces go back into the slots already consumed while they fit (a piece
    // for a piece, as most steps after the first give), so a long text does not
    // need a second list of all its pieces.
    thread_local std::vector<Split> produced;
    std::vector<Split> next;
    bool in_place = true;
    std::size_t w = 0;
    const std::size_t n = splits_.size();
    for (std::size_t i = 0; i < n; ++i) {
      produced.clear();
      if (splits_[i].tokens) {
        produced.push_back(std::move(splits_[i]));
      } else {
        fn(i, std::move(splits_[i].normalized), produced);
        std::erase_if(produced, [](const Split& p) { return p.normalized.empty(); });
      }
      if (in_place && w + produced.size() <= i + 1) {
        for (auto& p : produced) splits_[w++] = std::move(p);
        continue;
      }
      if (in_place) {
        in_place = false;
        if (w == 0) {
          next.swap(produced);
          next.reserve(next.size() + (n - i - 1) * 2);
          continue;
        }
        next.reserve(w + produced.size() + (n - i - 1) * 2);
        for (std::size_t k = 0; k < w; ++k) next.push_back(std::move(splits_[k]));
      }
      for (auto& p : produced) next.push_back(std::move(p));
    }
    if (in_place) {
      splits_.erase(splits_.begin() + static_cast<std::ptrdiff_t>(w), splits_.end());
    } else {
      splits_ = std::move(next);
    }
    if (produced.capacity() > 1024) std::vector<Split>().swap(produced);
  }

  // Splits every piece without tokens on a pattern (the usual pre-tokenizer step).
  void split_on(const Pattern& pattern, SplitBehavior behavior, bool invert = false);

  std::vector<Split>& splits() { return splits_; }
  const std::vector<Split>& splits() const { return splits_; }

 private:
  std::vector<Split> splits_;
};

}  // namespace tavrin::tok
