/*
 * Concrete text rewriters behind the shared normalizer interface, each holding only options fixed
 * at construction. Rewriting goes through the caller's normalized string, so its alignment to the
 * original survives, and several of them can run in sequence on the same string. Each also
 * inherits or overrides the answer to whether text may be normalized in pieces cut before a blank.
 */
#pragma once

#include <memory>
#include <string>

#include "src/tok/normalizer.h"
#include "src/tok/pattern.h"

namespace tavrin::tok {

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        handle_chinese_chars_(handle_chinese_chars),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}
  void normalize(NormalizedString& s) const override;
  // Every CJK ideograph becomes a word of its own, whatever surrounds it.
  bool isolates_ideographs() const { return handle_chinese_chars_; }
  bool same_when_cut_before_blanks() const override { return true; }

 private:
  bool clean_text_;
  bool handle_chinese_chars_;
  bool strip_accents_;
  bool lowercase_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedString& s) const override { s.lowercase(); }
  bool same_when_cut_before_blanks() const override { return true; }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  // Keeps the inherited false for blank cuts: "a b" cut into "a" and " b" would lose its inner
  // space to a left strip.
  void normalize(NormalizedString& s) const override { s.strip(left_, right_); }

 private:
  bool left_;
  bool right_;
};

// Removes combining marks (it does not decompose first).
class StripAccentsNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedString& s) const override;
  bool same_when_cut_before_blanks() const override { return true; }
};

enum class UnicodeForm { NFC, NFD, NFKC, NFKD };

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(UnicodeForm form) : form_(form) {}
  void normalize(NormalizedString& s) const override;
  // A space after a visible ASCII character neither composes nor reorders with it.
  bool same_when_cut_before_blanks() const override { return true; }

 private:
  UnicodeForm form_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  // Takes ownership of the pattern, which must not be null because normalize dereferences it
  // unchecked.
  ReplaceNormalizer(std::unique_ptr<const Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(NormalizedString& s) const override { s.replace(*pattern_, content_); }
  // Depends on the pattern: the literal "a b" matches in the whole text "a b" but in neither "a"
  // nor " b".
  bool same_when_cut_before_blanks() const override;

 private:
  std::unique_ptr<const Pattern> pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prepend) : prepend_(std::move(prepend)) {}
  // Blank cuts stay disallowed by default, since every piece would get its own prefix instead of
  // the text getting one.
  void normalize(NormalizedString& s) const override { s.prepend_in_place(prepend_); }

 private:
  std::string prepend_;
};

}  // namespace tavrin::tok
