#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/encoding.h"

namespace tavrin::tok {

// What process_encodings does to a single text when that is only adding special
// tokens around it: enough to build windows directly, without token texts.
struct SingleLayout {
  struct Special {
    std::uint32_t id;
    std::uint32_t type_id;
    std::string token;
  };
  std::vector<Special> before;
  std::vector<Special> after;
  // Given to the text's tokens of the first window (the further windows keep theirs).
  std::optional<std::uint32_t> type_id;
  // Text tokens' offsets leave out the spaces that open or close the token's text
  // (byte-level trimming where a token's place in the window does not matter).
  bool trim_spaces = false;
};

// Fourth stage: adds the special tokens around the (already truncated) sequences.
// It receives one encoding, or two for a pair, and may return more pieces; the
// tokenizer then merges them, in order, into one encoding.
class PostProcessor {
 public:
  PostProcessor() = default;
  PostProcessor(const PostProcessor&) = delete;
  PostProcessor& operator=(const PostProcessor&) = delete;
  virtual ~PostProcessor() = default;
  // How many tokens process_encodings adds to a single text or a pair.
  virtual std::size_t added_tokens(bool is_pair) const = 0;
  virtual void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const = 0;
  // The layout of a single text with special tokens added, when it is that simple;
  // nullopt when processing needs the token texts or does more.
  virtual std::optional<SingleLayout> single_layout() const { return std::nullopt; }
};

using PostProcessorPtr = std::unique_ptr<const PostProcessor>;

PostProcessorPtr make_post_processor(const nlohmann::json& j);

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<PostProcessorPtr> parts) : parts_(std::move(parts)) {}
  std::size_t added_tokens(bool is_pair) const override;
  void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const override;
  std::optional<SingleLayout> single_layout() const override;

 private:
  std::vector<PostProcessorPtr> parts_;
};

}  // namespace tavrin::tok
