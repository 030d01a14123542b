#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::tok {

// Last stage: turns token texts back into text. decode_chain rewrites the token
// texts in place (so decoders can be chained); decode joins the result.
class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
  std::string decode(std::vector<std::string> tokens) const;
};

using DecoderPtr = std::unique_ptr<const Decoder>;

DecoderPtr make_decoder(const nlohmann::json& j);

// Glues "##" continuations to the token before and puts a blank before the others.
class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;

 private:
  std::string prefix_;
  bool cleanup_;
};

// Undoes the blanks that tokenization put around punctuation and contractions.
std::string cleanup_tokenization(std::string text);

}  // namespace tavrin::tok
