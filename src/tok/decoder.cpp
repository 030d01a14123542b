/*
 * Builds decoders from their JSON description and joins decoded tokens into text. make_decoder
 * looks up the "type" field in a table of from_json functions, and a Sequence comes back through
 * it for its parts. Decoder::decode then lets the chosen decode_chain rewrite the tokens and
 * concatenates what is left. The WordPiece decoder and the cleanup rules it applies to each token
 * live here too.
 */
#include "src/tok/decoder.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_map>

#include "src/tok/byte_level.h"
#include "src/tok/decoders.h"
#include "src/tok/json_util.h"
#include "src/tok/metaspace.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;
using Builder = DecoderPtr (*)(const Json&);

// One line per decoder type.
const std::unordered_map<std::string_view, Builder>& builders() {
  static const std::unordered_map<std::string_view, Builder> table = {
      {"WordPiece", &WordPieceDecoder::from_json},
      {"ByteLevel", &ByteLevelDecoder::from_json},
      {"Metaspace", &MetaspaceDecoder::from_json},
      {"BPEDecoder", &BpeDecoder::from_json},
      {"ByteFallback", &ByteFallbackDecoder::from_json},
      {"Fuse", &FuseDecoder::from_json},
      {"Strip", &StripDecoder::from_json},
      {"Replace", &ReplaceDecoder::from_json},
      {"CTC", &CtcDecoder::from_json},
      {"Sequence", &SequenceDecoder::from_json},
  };
  return table;
}

// Text that was put in is not searched again. The search string must not be empty, since the
// position would then never advance; the fixed rules below meet this.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = s.find(from, last);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

}  // namespace

// Takes the tokens by value because decode_chain overwrites them and may change their number.
std::string Decoder::decode(std::vector<std::string> tokens) const {
  decode_chain(tokens);
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

DecoderPtr make_decoder(const Json& j) {
  const std::string what = json::describe("decoder", j);
  // Lives until the builder returns, so the parts of a Sequence are built while the guards of the
  // outer decoders still exist.
  json::NestingGuard guard(what);
  if (!j.is_object()) json::fail(what, "expected a JSON object");
  const std::string type = json::get_string(j, what, "type");
  auto it = builders().find(type);
  if (it == builders().end()) json::fail(what, "unsupported decoder type '" + type + "'");
  return it->second(j);
}

std::string cleanup_tokenization(std::string s) {
  // Applied in this order, as the reference does.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},   {" ?", "?"},           {" !", "!"},   {" ,", ","},     {" ' ", "'"},    {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  for (const auto& [from, to] : kRules) replace_all(s, from, to);
  return s;
}

DecoderPtr WordPieceDecoder::from_json(const Json& j) {
  const std::string what = "decoder WordPiece";
  json::check_keys(j, what, {"type", "prefix", "cleanup"});
  return std::make_unique<WordPieceDecoder>(json::get_string(j, what, "prefix", "##"),
                                            json::get_bool(j, what, "cleanup", true));
}

void WordPieceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string& t = tokens[i];
    if (i != 0) {
      // The first token is left out, so it keeps its prefix and gets no blank. An empty prefix
      // matches everything, which means no blanks at all.
      if (t.starts_with(prefix_)) {
        t.erase(0, prefix_.size());
      } else {
        t.insert(0, 1, ' ');
      }
    }
    // Runs after the blank is inserted, because the rules look for it: "," becomes " ," and then
    // "," again. Only one token is seen at a time, so " do not" split over two tokens stays as it
    // is.
    if (cleanup_) t = cleanup_tokenization(std::move(t));
  }
}

}  // namespace tavrin::tok
