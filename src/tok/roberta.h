#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/post_processor.h"

namespace tavrin::tok {

// <s> A </s> and <s> A </s></s> B </s>, every type id 0; with trim_offsets the
// byte-level spaces are taken out of the offsets first.
class RobertaProcessing final : public PostProcessor {
 public:
  RobertaProcessing(std::string sep, std::uint32_t sep_id, std::string cls, std::uint32_t cls_id, bool trim_offsets,
                    bool add_prefix_space)
      : sep_(std::move(sep)),
        sep_id_(sep_id),
        cls_(std::move(cls)),
        cls_id_(cls_id),
        trim_offsets_(trim_offsets),
        add_prefix_space_(add_prefix_space) {}
  static PostProcessorPtr from_json(const nlohmann::json& j);
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 4 : 2; }
  void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const override;
  std::optional<SingleLayout> single_layout() const override;

 private:
  void wrap(Encoding& e, bool first) const;

  std::string sep_;
  std::uint32_t sep_id_;
  std::string cls_;
  std::uint32_t cls_id_;
  bool trim_offsets_;
  bool add_prefix_space_;
};

}  // namespace tavrin::tok
