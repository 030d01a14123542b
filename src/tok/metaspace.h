#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/decoder.h"
#include "src/tok/pre_tokenizer.h"

namespace tavrin::tok {

// Where Metaspace puts a replacement character before a piece that lacks one.
enum class PrependScheme { First, Never, Always };

// The Metaspace options of tokenizer.json, including the older add_prefix_space and
// str_rep forms.
struct MetaspaceOptions {
  char32_t replacement = 0x2581;
  PrependScheme prepend_scheme = PrependScheme::Always;
  bool split = true;
  static MetaspaceOptions from_json(const nlohmann::json& j, const std::string& what);
};

// SentencePiece word marks: spaces become the replacement character (U+2581 "▁"), one
// is put before the text, and the text is cut before each of them.
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  explicit MetaspacePreTokenizer(MetaspaceOptions o);
  static PreTokenizerPtr from_json(const nlohmann::json& j, const std::string& what);
  void pre_tokenize(PreTokenizedString& s) const override;
  // A cut piece starts with a space, so it never gets the mark put before the text;
  // "first" tells the text's start by offset, which a cut piece would not.
  BlankCut blank_cut() const override {
    if (options_.prepend_scheme == PrependScheme::First) return BlankCut::Unsafe;
    return options_.split ? BlankCut::Splits : BlankCut::Local;
  }

 private:
  MetaspaceOptions options_;
  std::string replacement_;
};

// Replacement characters back to spaces; the first token's are dropped unless
// nothing was prepended.
class MetaspaceDecoder final : public Decoder {
 public:
  explicit MetaspaceDecoder(MetaspaceOptions o) : options_(o) {}
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;

 private:
  MetaspaceOptions options_;
};

}  // namespace tavrin::tok
