#include "src/tok/pre_tokenizers.h"

namespace tavrin::tok {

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
      char32_t c;
      if (byte < 0x80) {
        c = byte;
        ++i;
      } else {
        c = unicode::next_char(t, i);
      }
      const bool space = unicode::is_whitespace(c);
      if (space || unicode::is_punctuation(c)) {
        if (word_start < b) out.push_back({piece.slice(word_start, b), std::nullopt});
        if (!space) out.push_back({piece.slice(b, i), std::nullopt});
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

}  // namespace tavrin::tok
