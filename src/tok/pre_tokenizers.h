/*
 * Declares pre-tokenizers that cut text at white space, punctuation, digits or a configurable
 * pattern. Each hands its cutting to PreTokenizedString, and blank_cut tells whether the text may
 * be cut before a space beforehand. Punctuation and Digits keep the inherited Unsafe, which makes
 * a sequence holding one of them Unsafe as well.
 */
#pragma once

#include <memory>

#include "src/tok/pattern.h"
#include "src/tok/pre_tokenizer.h"
#include "src/tok/regex.h"

namespace tavrin::tok {

// Splits on white space (dropped) and on punctuation (each mark a piece of its own).
class BertPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenizedString& s) const override;
  BlankCut blank_cut() const override { return BlankCut::Splits; }
};

// Keeps runs of word characters and runs of other non-space characters.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenizedString& s) const override;
  BlankCut blank_cut() const override { return BlankCut::Splits; }
};

// Punctuation stays attached to its word: "a, b" gives "a," and "b".
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenizedString& s) const override;
  BlankCut blank_cut() const override { return BlankCut::Splits; }
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
  void pre_tokenize(PreTokenizedString& s) const override;

 private:
  SplitBehavior behavior_;
};

// With individual digits "a12" gives "a", "1", "2"; without, the run stays whole as "a", "12".
class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual_digits) : individual_(individual_digits) {}
  void pre_tokenize(PreTokenizedString& s) const override;

 private:
  bool individual_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  // Takes ownership of the pattern, which must not be null because pre_tokenize dereferences it.
  SplitPreTokenizer(std::unique_ptr<const Pattern> pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(PreTokenizedString& s) const override { s.split_on(*pattern_, behavior_, invert_); }
  BlankCut blank_cut() const override;

 private:
  std::unique_ptr<const Pattern> pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

}  // namespace tavrin::tok
