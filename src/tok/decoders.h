#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/decoder.h"
#include "src/tok/normalized_string.h"

namespace tavrin::tok {

// The suffix that ends a word becomes a blank (nothing after the last token).
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;

 private:
  std::string suffix_;
};

// Runs of <0xNN> tokens become the text of their bytes, or one U+FFFD per byte when
// those bytes are not valid UTF-8.
class ByteFallbackDecoder final : public Decoder {
 public:
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;
};

// All tokens joined into one.
class FuseDecoder final : public Decoder {
 public:
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;
};

// Removes up to `start` leading and `stop` trailing copies of one character per token.
class StripDecoder final : public Decoder {
 public:
  StripDecoder(char32_t content, std::size_t start, std::size_t stop) : content_(content), start_(start), stop_(stop) {}
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;

 private:
  char32_t content_;
  std::size_t start_;
  std::size_t stop_;
};

// Replaces a string or regex pattern in every token.
class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(std::unique_ptr<const Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;

 private:
  std::unique_ptr<const Pattern> pattern_;
  std::string content_;
};

// Connectionist temporal classification output: repeated tokens collapse, the pad
// token disappears and the word delimiter becomes a blank.
class CtcDecoder final : public Decoder {
 public:
  CtcDecoder(std::string pad_token, std::string word_delimiter_token, bool cleanup)
      : pad_(std::move(pad_token)), delimiter_(std::move(word_delimiter_token)), cleanup_(cleanup) {}
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;

 private:
  std::string pad_;
  std::string delimiter_;
  bool cleanup_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<DecoderPtr> parts) : parts_(std::move(parts)) {}
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;

 private:
  std::vector<DecoderPtr> parts_;
};

}  // namespace tavrin::tok
