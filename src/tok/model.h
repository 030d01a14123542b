#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/normalized_string.h"

namespace tavrin::tok {

// A model's token without its text: the id and byte offsets into the piece.
struct TokenSpan {
  std::uint32_t id;
  Offsets offsets;
};

// Third stage: turns one pre-tokenized piece into tokens. Token offsets are byte
// offsets into the piece's normalized text.
class Model {
 public:
  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  virtual ~Model() = default;
  // Appends the tokens of `piece` to out; throws TokenizerError when it cannot.
  virtual void tokenize(std::string_view piece, std::vector<Token>& out) const = 0;
  // The same tokens without their texts, for callers that need ids and offsets only
  // (the server's windows). The default asks tokenize(); models override it to save
  // building a string per token.
  virtual void tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
  // A mark before which the model's pieces always break (no token reaches across it),
  // so a piece may be cut there; empty when there is none.
  virtual std::string_view word_start() const { return {}; }
};

using ModelPtr = std::unique_ptr<const Model>;

// Builds the model from its tokenizer.json object, keyed on "type"; files without
// a "type" get it inferred from their keys.
ModelPtr make_model(const nlohmann::json& j);

}  // namespace tavrin::tok
