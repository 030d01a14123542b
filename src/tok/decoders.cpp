/*
 * Implements the decoders that the table in make_decoder can choose besides WordPiece, ByteLevel
 * and Metaspace. Each from_json rejects unknown keys and reads the options, and decode_chain then
 * edits the token list in place. Some decoders rewrite tokens one by one, while others merge or
 * drop them, so the list may come out shorter. SequenceDecoder passes one list through its parts
 * in order, which makes each part's output the next one's input.
 */
#include "src/tok/decoders.h"

#include <nlohmann/json.hpp>

#include "src/tok/byte_level.h"
#include "src/tok/json_util.h"
#include "src/tok/pattern.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Needed because the search strings come from the configuration: an empty one would match at the
  // same place forever.
  if (from.empty()) return;
  std::string out;
  std::size_t last = 0;
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, last)) {
    out.append(s, last, pos - last).append(to);
    last = pos + from.size();
  }
  // A match moves last past a non-empty string, so zero here means nothing was found and s can
  // stay untouched.
  if (last == 0) return;
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

char32_t one_char(const Json& j, const std::string& what, const char* key) {
  const std::string s = json::get_string(j, what, key);
  // One character means one code point. Validity is checked before counting, so that malformed
  // bytes are refused rather than counted.
  if (s.empty() || !unicode::is_valid_utf8(s) || unicode::count_chars(s) != 1) {
    json::fail(what, std::string("field '") + key + "' must be one character");
  }
  std::size_t i = 0;
  return unicode::next_char(s, i);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0xNN>": the byte, or -1. A '+' may stand for the first digit's sign, as the
// reference's number parser allows.
int byte_token_value(const std::string& t) {
  // The length is tested first, so the fixed positions read here and below exist. "<0x61>" gives 6
  // * 16 + 1 = 97.
  if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
  const int lo = hex_digit(t[4]);
  if (lo < 0) return -1;
  // "<0x+F>" gives 15: the sign adds nothing and only the second digit counts.
  if (t[3] == '+') return lo;
  const int hi = hex_digit(t[3]);
  return hi < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

DecoderPtr BpeDecoder::from_json(const Json& j) {
  const std::string what = "decoder BPEDecoder";
  json::check_keys(j, what, {"type", "suffix"});
  return std::make_unique<BpeDecoder>(json::get_string(j, what, "suffix", "</w>"));
}

void BpeDecoder::decode_chain(std::vector<std::string>& tokens) const {
  // Replaces the suffix wherever it occurs in a token, not just at the end. The last token gets no
  // blank, so the text does not end in one.
  for (std::size_t i = 0; i < tokens.size(); ++i) replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
}

DecoderPtr ByteFallbackDecoder::from_json(const Json& j) {
  json::check_keys(j, "decoder ByteFallback", {"type"});
  return std::make_unique<ByteFallbackDecoder>();
}

void ByteFallbackDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  std::string bytes;
  // Ends the current run of byte tokens. The run is judged as a whole: 0x61 followed by 0xFF gives
  // two U+FFFD, and the valid "a" is lost with the bad byte.
  auto flush = [&] {
    // This is called before each ordinary token, so without a pending run it must add nothing.
    if (bytes.empty()) return;
    if (unicode::is_valid_utf8(bytes)) {
      out.push_back(bytes);
    } else {
      for (std::size_t k = 0; k < bytes.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
    }
    bytes.clear();
  };
  for (std::string& t : tokens) {
    const int b = byte_token_value(t);
    if (b >= 0) {
      bytes.push_back(static_cast<char>(b));
      continue;
    }
    flush();
    out.push_back(std::move(t));
  }
  // A run that reaches the end of the list has no ordinary token after it to flush it.
  flush();
  tokens = std::move(out);
}

DecoderPtr FuseDecoder::from_json(const Json& j) {
  json::check_keys(j, "decoder Fuse", {"type"});
  return std::make_unique<FuseDecoder>();
}

void FuseDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::string all;
  for (const auto& t : tokens) all += t;
  tokens.clear();
  // An empty list also becomes one token, the empty string.
  tokens.push_back(std::move(all));
}

DecoderPtr StripDecoder::from_json(const Json& j) {
  const std::string what = "decoder Strip";
  json::check_keys(j, what, {"type", "content", "start", "stop"});
  return std::make_unique<StripDecoder>(one_char(j, what, "content"), json::get_uint(j, what, "start"),
                                        json::get_uint(j, what, "stop"));
}

void StripDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::string& t : tokens) {
    std::vector<std::size_t> starts;  // byte start of each character, then the end
    for (std::size_t i = 0; i < t.size();) {
      starts.push_back(i);
      unicode::next_char(t, i);
    }
    const std::size_t n = starts.size();
    // The extra entry lets a cut at n, past the last character, be turned into a byte position
    // like the others.
    starts.push_back(t.size());
    auto char_at = [&](std::size_t k) {
      std::size_t i = starts[k];
      return unicode::next_char(t, i);
    };
    // The two cuts are character indices found independently. For "  a  " with start and stop 1
    // they are 1 and 4, which keeps " a ". For a single blank they are 1 and 0, and the correction
    // below makes both 1.
    std::size_t start_cut = 0;
    for (std::size_t k = 0; k < n && k < start_; ++k) {
      if (char_at(k) != content_) break;
      start_cut = k + 1;
    }
    std::size_t stop_cut = n;
    for (std::size_t k = 0; k < n && k < stop_; ++k) {
      if (char_at(n - 1 - k) != content_) break;
      stop_cut = n - 1 - k;
    }
    // Both ends may claim the same characters; then nothing is left.
    if (stop_cut < start_cut) stop_cut = start_cut;
    t = t.substr(starts[start_cut], starts[stop_cut] - starts[start_cut]);
  }
}

DecoderPtr ReplaceDecoder::from_json(const Json& j) {
  const std::string what = "decoder Replace";
  json::check_keys(j, what, {"type", "pattern", "content"});
  return std::make_unique<ReplaceDecoder>(make_pattern(json::require(j, what, "pattern"), what),
                                          json::get_string(j, what, "content"));
}

void ReplaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::vector<PatternPiece> pieces;
  for (std::string& t : tokens) {
    // The vector is reused for the next token and must not carry over its pieces.
    pieces.clear();
    pattern_->find_matches(t, pieces);
    std::string out;
    out.reserve(t.size());
    for (const auto& p : pieces) {
      if (p.is_match) {
        // Inserted literally for each match, so "baaab" with the regex a+ and the content "-"
        // gives "b-b". Unmatched pieces are copied from t, which is why t is replaced only after
        // the loop.
        out += content_;
      } else {
        out.append(t, p.start, p.end - p.start);
      }
    }
    t = std::move(out);
  }
}

DecoderPtr CtcDecoder::from_json(const Json& j) {
  const std::string what = "decoder CTC";
  json::check_keys(j, what, {"type", "pad_token", "word_delimiter_token", "cleanup"});
  return std::make_unique<CtcDecoder>(json::get_string(j, what, "pad_token", "<pad>"),
                                      json::get_string(j, what, "word_delimiter_token", "|"),
                                      json::get_bool(j, what, "cleanup", true));
}

void CtcDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Compares the original neighbours, before pads are removed, so a pad between two equal tokens
    // keeps both: "l", "<pad>", "l" gives two.
    if (i > 0 && tokens[i] == tokens[i - 1]) continue;  // repeats collapse
    // Copied, not moved, because the next round still compares against tokens[i].
    std::string t = tokens[i];
    replace_all(t, pad_, "");
    if (cleanup_) {
      t = cleanup_tokenization(std::move(t));
      // Comes after the cleanup, which would otherwise swallow the new blank: "|." becomes " ."
      // here, but would end as "." the other way round. Without cleanup the delimiter stays in the
      // text.
      replace_all(t, delimiter_, " ");
    }
    if (!t.empty()) out.push_back(std::move(t));
  }
  tokens = std::move(out);
}

DecoderPtr SequenceDecoder::from_json(const Json& j) {
  const std::string what = "decoder Sequence";
  json::check_keys(j, what, {"type", "decoders"});
  const Json& list = json::require(j, what, "decoders");
  if (!list.is_array()) json::fail(what, "field 'decoders' must be a list");
  std::vector<DecoderPtr> parts;
  // Nested decoders go through the same lookup, so a Sequence may contain another one. List order
  // is kept and is the order of execution.
  for (const Json& item : list) parts.push_back(make_decoder(item));
  return std::make_unique<SequenceDecoder>(std::move(parts));
}

void SequenceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (const auto& d : parts_) d->decode_chain(tokens);
}

}  // namespace tavrin::tok
