#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/added_vocabulary.h"
#include "src/tok/byte_level.h"
#include "src/tok/decoder.h"
#include "src/tok/encoding.h"
#include "src/tok/model.h"
#include "src/tok/normalizer.h"
#include "src/tok/post_processor.h"
#include "src/tok/pre_tokenizer.h"

namespace tavrin::tok {

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
  std::size_t max_length = 512;
  std::size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  Direction direction = Direction::Right;
};

struct PaddingParams {
  std::optional<std::size_t> fixed_length;  // none: pad to the encoding's own length
  Direction direction = Direction::Right;
  std::size_t pad_to_multiple_of = 0;  // 0: no rounding
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

enum class OffsetUnit { Bytes, Chars };

// A tokenizer loaded from tokenizer.json: added tokens, normalizer, pre-tokenizer,
// model, post-processor, decoder, truncation and padding. Once loaded and shared it
// is only read, so any number of threads may encode with it at once.
class Tokenizer {
 public:
  // Throws TokenizerError describing what is wrong with the file.
  static std::unique_ptr<Tokenizer> from_file(const std::string& path);
  static std::unique_ptr<Tokenizer> from_json(const nlohmann::json& j);
  static std::unique_ptr<Tokenizer> from_string(std::string_view text);

  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  ~Tokenizer();

  // Encodes a text or a pair with truncation, post-processing and padding. Throws
  // TokenizerError when the text is not valid UTF-8 or cannot be encoded.
  Encoding encode(std::string_view text, OffsetUnit unit = OffsetUnit::Bytes, bool add_special_tokens = true) const;
  Encoding encode_pair(std::string_view first, std::string_view second, OffsetUnit unit = OffsetUnit::Bytes,
                       bool add_special_tokens = true) const;

  // Ids back to text; unknown ids are skipped.
  std::string decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;

  const std::optional<TruncationParams>& truncation() const { return truncation_; }
  const std::optional<PaddingParams>& padding() const { return padding_; }
  // Only while the tokenizer is not yet shared.
  void set_truncation(std::optional<TruncationParams> t) { truncation_ = t; }
  void set_padding(std::optional<PaddingParams> p) { padding_ = std::move(p); }

  // The two steps of encode/encode_pair, for callers that look at the token counts
  // before truncation builds windows. encode_sequence does not check UTF-8.
  Encoding encode_sequence(std::string_view text, std::uint32_t type_id, OffsetUnit unit) const;
  // encode_sequence's first `keep` tokens, reading the text only until more than
  // `limit` tokens are seen: `count` is the text's token count, or limit + 1 when it
  // has more (and the head then holds at most limit + 1). Memory grows with `keep`,
  // not with the text.
  Encoding encode_head(std::string_view text, std::uint32_t type_id, OffsetUnit unit, std::size_t keep,
                       std::size_t limit, std::size_t& count) const;
  Encoding post_process(Encoding first, std::optional<Encoding> second, bool add_special_tokens) const;
  // Special tokens the post-processor adds to a single text or a pair.
  std::size_t added_tokens(bool is_pair) const;

  // encode() of one text with special tokens, as its windows: the first encoding and
  // then its overflowing ones, in order, none holding overflowing windows of its own.
  // Where the post-processor needs no token texts, the windows carry none (`tokens`
  // stays empty).
  std::vector<Encoding> encode_windows(std::string_view text, OffsetUnit unit) const;

 private:
  Tokenizer();
  void finish_loading(bool gpt2_pattern);
  // Calls sink(id, text, offsets, word) for each token of the text, in order; the
  // text is empty unless kTexts.
  template <bool kTexts, typename Sink>
  void for_each_token(std::string_view text, OffsetUnit unit, Sink&& sink) const;
  // encode() with special tokens as a list of windows, built as the tokens come;
  // false (out untouched) where the post-processor or settings do not allow that.
  // A text token's offsets without the spaces at the ends of its text.
  Offsets trim_spaces(std::uint32_t id, std::string_view value, Offsets o) const;
  template <bool kTexts>
  bool stream_windows(std::string_view text, OffsetUnit unit, std::vector<Encoding>& out) const;

  NormalizerPtr normalizer_;
  PreTokenizerPtr pre_tokenizer_;
  ModelPtr model_;
  PostProcessorPtr post_processor_;
  DecoderPtr decoder_;
  AddedVocabulary added_;
  std::optional<TruncationParams> truncation_;
  std::optional<PaddingParams> padding_;
  // How a single text is post-processed, when encode_windows can build it directly.
  std::optional<SingleLayout> layout_;
  // With layout_->trim_spaces: the spaces at the ends of each id's text.
  std::vector<byte_level::SpaceTrim> space_trims_;
  // Long texts may be tokenized piece by piece, cut before blanks, where no stage
  // and no added token reaches across such a cut.
  bool cut_at_blanks_ = false;
  // Or, as well, before a CJK ideograph, which BERT's chain makes a word of its own
  // whatever comes before it: text without blanks is then cut too.
  bool cut_before_ideographs_ = false;
  // Or cut that way for a text the model takes whole, later pieces normalized by the
  // chain without its start mark.
  bool cut_continues_ = false;
  NormalizerPtr continuation_normalizer_;
};

}  // namespace tavrin::tok
