/*
 * Declares two post-processors that add special tokens around one or two sequences, one with a
 * fixed layout and one driven by templates. Their members are filled at construction or in
 * from_json(), and the processing methods are const.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/post_processor.h"

namespace tavrin::tok {

// [CLS] A [SEP] and [CLS] A [SEP] B [SEP].
class BertProcessing final : public PostProcessor {
 public:
  BertProcessing(std::string sep, std::uint32_t sep_id, std::string cls, std::uint32_t cls_id)
      : sep_(std::move(sep)), sep_id_(sep_id), cls_(std::move(cls)), cls_id_(cls_id) {}
  static PostProcessorPtr from_json(const nlohmann::json& j);
  // A single text gains cls and sep; a pair gains one more sep after the second sequence.
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 3 : 2; }
  void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const override;
  std::optional<SingleLayout> single_layout() const override;

 private:
  void wrap(Encoding& e, bool first) const;

  std::string sep_;
  std::uint32_t sep_id_;
  std::string cls_;
  std::uint32_t cls_id_;
};

// Keeps separate templates for one text and for two; a special token piece refers to specials_ by
// name.
class TemplateProcessing final : public PostProcessor {
 public:
  struct Piece {
    bool is_sequence;     // a sequence (A or B) or a special token
    bool second;          // sequence B
    std::string special;  // special token name
    std::uint32_t type_id;
  };
  // ids and tokens run in parallel and have equal length, which from_json() enforces.
  struct SpecialToken {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> tokens;
  };

  static PostProcessorPtr from_json(const nlohmann::json& j);
  std::size_t added_tokens(bool is_pair) const override;
  void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const override;
  std::optional<SingleLayout> single_layout() const override;

 private:
  std::vector<Piece> single_;
  std::vector<Piece> pair_;
  std::unordered_map<std::string, SpecialToken> specials_;
};

}  // namespace tavrin::tok
