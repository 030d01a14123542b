#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/decoder.h"
#include "src/tok/encoding.h"
#include "src/tok/normalized_string.h"
#include "src/tok/post_processor.h"
#include "src/tok/pre_tokenizer.h"
#include "src/tok/unicode.h"

// Byte-level BPE (GPT-2 family): every byte of the text is shown as one printable
// character, so the vocabulary never misses a byte.
namespace tavrin::tok::byte_level {

// The printable character that stands for a byte.
char32_t byte_char(std::uint8_t b);
// Its UTF-8 text (1 or 2 bytes).
std::string_view byte_char_utf8(std::uint8_t b);
// The byte a printable character stands for, or -1 when it stands for none.
int char_byte(char32_t c);

// The split pattern of GPT-2, matched by hand. It gives exactly the pieces that
// Oniguruma gives for kGpt2Regex (the byte-level test checks this on text and
// fuzzed input), several times faster.
extern const char* const kGpt2Regex;

class Gpt2Pattern final : public Pattern {
 public:
  void find_matches(std::string_view text, std::vector<PatternPiece>& out) const override;
};

// Character classes of the pattern: Oniguruma's \p{L}, \p{N} and \s.
enum class CharClass : std::uint8_t { Letter, Number, Space, Other };
CharClass char_class(char32_t c);

namespace detail {
constexpr std::array<CharClass, 128> kAsciiClass = [] {
  std::array<CharClass, 128> t{};
  for (char32_t c = 0; c < 128; ++c) {
    CharClass k = CharClass::Other;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      k = CharClass::Letter;
    } else if (c >= '0' && c <= '9') {
      k = CharClass::Number;
    } else if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      k = CharClass::Space;
    }
    t[c] = k;
  }
  return t;
}();
}  // namespace detail

// Class of the character at text[i] (valid UTF-8); sets len to its byte length.
inline CharClass class_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return detail::kAsciiClass[b];
  }
  std::size_t j = i;
  const char32_t c = unicode::next_char(text, j);
  len = j - i;
  return char_class(c);
}

// The UTF-8 of every byte's printable character, as NormalizedString::map_bytes takes it.
const ByteSpelling& spelling();

// Replaces every character of the normalized text by the characters of its bytes;
// each of them keeps the original range of the whole character.
void to_byte_chars(NormalizedString& s);

// Moves token offsets off the spaces ('Ġ') that open or close a token, as the
// ByteLevel and RobertaProcessing post-processors do with trim_offsets; applies to
// the overflowing windows too.
void trim_offsets(Encoding& e, bool add_prefix_space);

// The spaces trim_offsets counts at the ends of one token's text (an all-space token
// counts them at both ends), and their removal from offsets away from the start.
struct SpaceTrim {
  std::uint32_t leading = 0;
  std::uint32_t trailing = 0;
};
SpaceTrim count_spaces(std::string_view token);
void trim(Offsets& off, SpaceTrim t);

// Byte-level tokens back to text: each token whose characters all stand for bytes
// gives those bytes, any other its own UTF-8; the bytes are then read as UTF-8 with
// U+FFFD for each invalid sequence.
std::string decode(const std::vector<std::string>& tokens);

// Appends `bytes` to out as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD (the usual lossy decoding).
void append_lossy_utf8(std::string_view bytes, std::string& out);

}  // namespace tavrin::tok::byte_level

namespace tavrin::tok {

// Optionally puts a space before the text, splits it with the GPT-2 pattern and
// shows every piece as byte characters.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}
  static PreTokenizerPtr from_json(const nlohmann::json& j, const std::string& what);
  void pre_tokenize(PreTokenizedString& s) const override;
  // No GPT-2 match holds a visible character and the space after it; a cut piece
  // starts with a space, so it gets no prefix space.
  BlankCut blank_cut() const override { return use_regex_ ? BlankCut::Splits : BlankCut::Local; }

 private:
  bool add_prefix_space_;
  bool use_regex_;
  byte_level::Gpt2Pattern pattern_;
};

// Adds no tokens; with trim_offsets, takes the spaces out of token offsets.
class ByteLevelProcessor final : public PostProcessor {
 public:
  ByteLevelProcessor(bool add_prefix_space, bool trim_offsets)
      : add_prefix_space_(add_prefix_space), trim_offsets_(trim_offsets) {}
  static PostProcessorPtr from_json(const nlohmann::json& j);
  std::size_t added_tokens(bool) const override { return 0; }
  void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const override;
  std::optional<SingleLayout> single_layout() const override;

 private:
  bool add_prefix_space_;
  bool trim_offsets_;
};

class ByteLevelDecoder final : public Decoder {
 public:
  static DecoderPtr from_json(const nlohmann::json& j);
  void decode_chain(std::vector<std::string>& tokens) const override;
};

}  // namespace tavrin::tok
