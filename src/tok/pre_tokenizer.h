#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/normalized_string.h"

namespace tavrin::tok {

// Second stage: cuts the normalized text into pieces ("words") that the model
// tokenizes one by one. Pieces that already hold tokens (added tokens) are left alone.
class PreTokenizer {
 public:
  PreTokenizer() = default;
  PreTokenizer(const PreTokenizer&) = delete;
  PreTokenizer& operator=(const PreTokenizer&) = delete;
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(PreTokenizedString& s) const = 0;
  // What cutting a text before an ASCII space that follows a visible ASCII character
  // does: Unsafe, Local (each piece pre-tokenized as in the whole text) or Splits
  // (that, and a piece always ends at such a cut, so the model never sees across it).
  enum class BlankCut { Unsafe, Local, Splits };
  virtual BlankCut blank_cut() const { return BlankCut::Unsafe; }
};

using PreTokenizerPtr = std::unique_ptr<const PreTokenizer>;

// Builds a pre-tokenizer from its tokenizer.json object, keyed on "type".
PreTokenizerPtr make_pre_tokenizer(const nlohmann::json& j);

// "Removed", "Isolated", ... as tokenizer.json writes them.
SplitBehavior parse_split_behavior(const nlohmann::json& v, const std::string& what);

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<PreTokenizerPtr> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(PreTokenizedString& s) const override {
    for (const auto& p : parts_) p->pre_tokenize(s);
  }
  BlankCut blank_cut() const override {
    BlankCut all = BlankCut::Local;
    for (const auto& p : parts_) {
      const BlankCut c = p->blank_cut();
      if (c == BlankCut::Unsafe) return c;
      if (c == BlankCut::Splits) all = c;
    }
    return all;
  }

 private:
  std::vector<PreTokenizerPtr> parts_;
};

}  // namespace tavrin::tok
