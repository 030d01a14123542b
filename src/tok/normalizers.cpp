/*
 * Carries out the normalizers whose work needs more than one call on the normalized string. The
 * BERT steps scan the text first and edit it when the scan finds something to change, so plain
 * text skips the costlier edits. The last method decides when a replacement may be applied to a
 * text piece by piece.
 */
#include "src/tok/normalizers.h"

namespace tavrin::tok {

// The steps run in a fixed order, each on the output of the one before: cleaning, blanks around
// ideographs, accents, case.
void BertNormalizer::normalize(NormalizedString& s) const {
  if (clean_text_) {
    bool plain = true;  // printable ASCII only: nothing to clean
    for (char c : s.get()) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F) {
        plain = false;
        break;
      }
    }
    if (!plain) {
      // One look for what cleaning would change; most text has neither.
      bool drop = false;
      // Blanks other than U+0020 count, as a plain space maps to itself. The scan ends early once
      // both flags are set.
      bool blank = false;
      const std::string& t = s.get();
      for (std::size_t i = 0; i < t.size() && !(drop && blank);) {
        const char32_t c = unicode::next_char(t, i);
        drop = drop || c == 0 || c == 0xFFFD || unicode::is_control(c);
        blank = blank || (c != U' ' && unicode::is_bert_whitespace(c));
      }
      // Dropping comes before blanking, so a character that met both tests would vanish instead of
      // becoming a space.
      if (drop) s.filter([](char32_t c) { return !(c == 0 || c == 0xFFFD || unicode::is_control(c)); });
      if (blank) s.map([](char32_t c) { return unicode::is_bert_whitespace(c) ? U' ' : c; });
    }
  }
  if (handle_chinese_chars_) {
    bool any = false;
    const std::string& t = s.get();
    for (std::size_t i = 0; i < t.size();) {
      const auto b = static_cast<unsigned char>(t[i]);
      if (b < 0x80) {
        ++i;
        continue;
      }
      if (unicode::is_chinese_char(unicode::next_char(t, i))) {
        any = true;
        break;
      }
    }
    if (any) {
      // A second value of 0 takes up one source character and 1 adds a character beside it. For 日
      // the leading blank takes its place, then 日 and the closing blank are added; 日本 thus gets
      // two blanks in the middle.
      std::vector<NormalizedString::Change> changes;
      changes.reserve(t.size() + 8);
      for (std::size_t i = 0; i < t.size();) {
        const char32_t c = unicode::next_char(t, i);
        if (unicode::is_chinese_char(c)) {
          changes.push_back({U' ', 0});
          changes.push_back({c, 1});
          changes.push_back({U' ', 1});
        } else {
          changes.push_back({c, 0});
        }
      }
      s.transform(changes, 0);
    }
  }
  if (strip_accents_) {
    bool ascii = true;
    for (char c : s.get()) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
      // Decomposing first turns é into e plus U+0301, which the filter can then drop. Nothing
      // recomposes afterwards, so a Hangul syllable stays split into its jamo.
      s.nfd();
      s.filter([](char32_t c) { return !unicode::is_nonspacing_mark(c); });
    }
  }
  if (lowercase_) s.lowercase();
}

void StripAccentsNormalizer::normalize(NormalizedString& s) const {
  s.filter([](char32_t c) { return !unicode::is_combining_mark(c); });
}

void UnicodeNormalizer::normalize(NormalizedString& s) const {
  switch (form_) {
    case UnicodeForm::NFC: s.nfc(); break;
    case UnicodeForm::NFD: s.nfd(); break;
    case UnicodeForm::NFKC: s.nfkc(); break;
    case UnicodeForm::NFKD: s.nfkd(); break;
  }
}

bool ReplaceNormalizer::same_when_cut_before_blanks() const {
  // A run of white space is replaced whole, and it never starts before such a cut.
  if (dynamic_cast<const SpaceRunPattern*>(pattern_.get()) != nullptr) return true;
  // A literal without spaces cannot hold the cut, nor can all-space text that makes none.
  const auto* literal = dynamic_cast<const LiteralPattern*>(pattern_.get());
  // A literal such as "a b" mixes blanks and other characters, so a cut after the a would split a
  // match. Patterns of other kinds give a null pointer here and are refused.
  if (literal == nullptr || literal->literal().empty() || content_.find(' ') != std::string::npos) return false;
  const std::string& l = literal->literal();
  return l.find(' ') == std::string::npos || l.find_first_not_of(' ') == std::string::npos;
}

}  // namespace tavrin::tok
