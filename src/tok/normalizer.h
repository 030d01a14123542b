#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/normalized_string.h"

namespace tavrin::tok {

// First stage: rewrites the text (cleaning, case, Unicode forms) through the
// normalized string, which keeps the alignment to the original.
class Normalizer {
 public:
  Normalizer() = default;
  Normalizer(const Normalizer&) = delete;
  Normalizer& operator=(const Normalizer&) = delete;
  virtual ~Normalizer() = default;
  virtual void normalize(NormalizedString& s) const = 0;
  // Whether normalizing a text cut before an ASCII space that follows a visible ASCII
  // character, piece after piece, gives what normalizing it whole gives.
  virtual bool same_when_cut_before_blanks() const { return false; }
};

using NormalizerPtr = std::unique_ptr<const Normalizer>;

// Builds a normalizer from its tokenizer.json object, keyed on "type"; throws
// TokenizerError naming an unknown type or option.
NormalizerPtr make_normalizer(const nlohmann::json& j);

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<NormalizerPtr> parts) : parts_(std::move(parts)) {}
  void normalize(NormalizedString& s) const override {
    for (const auto& p : parts_) p->normalize(s);
  }
  bool same_when_cut_before_blanks() const override {
    for (const auto& p : parts_) {
      if (!p->same_when_cut_before_blanks()) return false;
    }
    return true;
  }

 private:
  std::vector<NormalizerPtr> parts_;
};

}  // namespace tavrin::tok
