#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/encoding.h"

namespace tavrin::tok {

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
};

using PostProcessorPtr = std::unique_ptr<const PostProcessor>;

PostProcessorPtr make_post_processor(const nlohmann::json& j);

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<PostProcessorPtr> parts) : parts_(std::move(parts)) {}
  std::size_t added_tokens(bool is_pair) const override;
  void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const override;

 private:
  std::vector<PostProcessorPtr> parts_;
};

}  // namespace tavrin::tok
