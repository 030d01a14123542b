#include "src/tok/pre_tokenizers.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tavrin::tok {

namespace {

// For ASCII: 0 part of a word, 1 white space, 2 punctuation.
constexpr std::array<std::uint8_t, 128> kBertAscii = [] {
  std::array<std::uint8_t, 128> t{};
  for (char32_t c = 0; c < 128; ++c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      t[c] = 1;
    } else if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
      t[c] = 2;
    }
  }
  return t;
}();

}  // namespace

void BertPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  // One pass doing what splitting on white space (removed) and then on
  // punctuation (isolated) does.
  s.split([](std::size_t, NormalizedString&& piece, std::vector<Split>& out) {
    const std::string& t = piece.get();
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < t.size()) {
      const std::size_t b = i;
      const auto byte = static_cast<unsigned char>(t[i]);
      std::uint8_t kind;
      if (byte < 0x80) {
        kind = kBertAscii[byte];
        ++i;
      } else {
        const char32_t c = unicode::next_char(t, i);
        kind = unicode::is_whitespace(c) ? 1 : unicode::is_punctuation(c) ? 2 : 0;
      }
      if (kind != 0) {
        if (word_start == 0 && b > 0 && out.capacity() - out.size() < 8) {
          // About one piece per five bytes of text: reserve once rather than grow often.
          out.reserve(std::max(out.size() + t.size() / 4 + 8, 2 * out.capacity()));
        }
        if (word_start < b) out.push_back({piece.slice(word_start, b), std::nullopt});
        if (kind == 2) out.push_back({piece.slice(b, i), std::nullopt});
        word_start = i;
      }
    }
    if (word_start == 0) {
      out.push_back({std::move(piece), std::nullopt});
    } else if (word_start < t.size()) {
      out.push_back({piece.slice(word_start, t.size()), std::nullopt});
    }
  });
}

void WhitespacePreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  // Runs of word characters and runs of other visible characters (the reference's
  // \w+|[^\w\s]+); white space between them is dropped.
  s.split([](std::size_t, NormalizedString&& piece, std::vector<Split>& out) {
    const std::string& t = piece.get();
    enum Kind { Space, Word, Other };
    std::size_t run_start = 0;
    Kind run = Space;
    std::size_t i = 0;
    while (i < t.size()) {
      const std::size_t b = i;
      const char32_t c = unicode::next_char(t, i);
      const Kind k = unicode::is_regex_word(c) ? Word : unicode::is_regex_space(c) ? Space : Other;
      if (k != run) {
        if (run != Space && run_start < b) out.push_back({piece.slice(run_start, b), std::nullopt});
        run = k;
        run_start = b;
      }
    }
    if (run != Space && run_start < t.size()) out.push_back({piece.slice(run_start, t.size()), std::nullopt});
  });
}

void WhitespaceSplitPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  static const CharPattern pattern([](char32_t c) { return unicode::is_whitespace(c); });
  s.split_on(pattern, SplitBehavior::Removed);
}

void PunctuationPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  static const CharPattern pattern([](char32_t c) { return unicode::is_punctuation(c); });
  s.split_on(pattern, behavior_);
}

void DigitsPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  static const CharPattern pattern([](char32_t c) { return unicode::is_numeric(c); });
  s.split_on(pattern, individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
}

PreTokenizer::BlankCut SplitPreTokenizer::blank_cut() const {
  // CLIP's words: no match holds a space, and the spaces between matches are dropped.
  if (dynamic_cast<const ClipPattern*>(pattern_.get()) != nullptr && invert_ && behavior_ == SplitBehavior::Removed) {
    return BlankCut::Splits;
  }
  return BlankCut::Unsafe;
}

}  // namespace tavrin::tok
