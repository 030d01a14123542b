/*
 * Makes spaces visible to the model as a mark character, and turns the marks back into spaces when
 * decoding. Both directions take their settings from MetaspaceOptions::from_json, which settles
 * the old and new option forms into one PrependScheme at load time. Pre-tokenizing rewrites
 * spaces, then prepends, then cuts; this order matters because the later two steps look for marks
 * that the first one made.
 */
#include "src/tok/metaspace.h"

#include <nlohmann/json.hpp>

#include "src/tok/json_util.h"
#include "src/tok/pattern.h"
#include "src/tok/scratch.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {

MetaspaceOptions MetaspaceOptions::from_json(const nlohmann::json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "replacement", "add_prefix_space", "prepend_scheme", "split", "str_rep"});
  MetaspaceOptions o;
  const std::string replacement = json::get_string(j, what, "replacement");
  // The empty test must come first, as replacement[0] is read next. The length announced by the
  // first byte has to cover the whole string: "▁" is 3 bytes and passes, "▁▁" is 6 against 3 and
  // fails. The UTF-8 check then catches bad continuation bytes.
  if (replacement.empty() || unicode::lead_len(static_cast<unsigned char>(replacement[0])) != replacement.size() ||
      !unicode::is_valid_utf8(replacement)) {
    json::fail(what, "field 'replacement' must be one character");
  }
  std::size_t i = 0;
  o.replacement = unicode::next_char(replacement, i);
  // str_rep is an old copy of the replacement and is not used.
  if (auto it = j.find("str_rep"); it != j.end() && !it->is_string() && !it->is_null()) {
    json::fail(what, "field 'str_rep' must be a string");
  }
  const std::string scheme = json::get_string(j, what, "prepend_scheme", "always");
  if (scheme == "first") {
    o.prepend_scheme = PrependScheme::First;
  } else if (scheme == "never") {
    o.prepend_scheme = PrependScheme::Never;
  } else if (scheme == "always") {
    o.prepend_scheme = PrependScheme::Always;
  } else {
    json::fail(what, "unsupported prepend_scheme '" + scheme + "'");
  }
  // The older form: add_prefix_space false means never prepend.
  if (json::get_optional_bool(j, what, "add_prefix_space") == false) {
    // Only a scheme spelled out in the file can conflict: false beside "first" throws, while false
    // with no scheme turns the default Always into Never. The contains test guards the lookup,
    // since operator[] on a const object must not be given a missing key.
    if (o.prepend_scheme != PrependScheme::Never && j.contains("prepend_scheme") && !j["prepend_scheme"].is_null()) {
      json::fail(what, "add_prefix_space does not match declared prepend_scheme");
    }
    o.prepend_scheme = PrependScheme::Never;
  }
  o.split = json::get_bool(j, what, "split", true);
  return o;
}

// Encodes the mark to UTF-8 once, because the text searches work on bytes while the options hold a
// code point.
MetaspacePreTokenizer::MetaspacePreTokenizer(MetaspaceOptions o) : options_(o) {
  unicode::append_utf8(replacement_, o.replacement);
}

PreTokenizerPtr MetaspacePreTokenizer::from_json(const nlohmann::json& j, const std::string& what) {
  return std::make_unique<MetaspacePreTokenizer>(MetaspaceOptions::from_json(j, what));
}

void MetaspacePreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  static const LiteralPattern space(" ");
  const char32_t rep = options_.replacement;
  const CharPattern marks([rep](char32_t c) { return c == rep; });
  s.split([&](std::size_t, NormalizedString&& piece, std::vector<Split>& out) {
    // The plain search spares pieces without a space the cost of pattern matching.
    if (piece.get().find(' ') != std::string::npos) piece.replace(space, replacement_);
    // A piece shorter than the mark compares unequal, so an empty piece may ask for a prepend;
    // prepend_in_place leaves empty strings alone.
    const bool starts_with_mark = piece.get().compare(0, replacement_.size(), replacement_) == 0;
    bool prepend = false;
    switch (options_.prepend_scheme) {
      case PrependScheme::Always: prepend = !starts_with_mark; break;
      case PrependScheme::First:
        // Only the piece at the very start of the text.
        prepend = !starts_with_mark && piece.original_range().first == 0;
        break;
      case PrependScheme::Never: break;
    }
    // With Always, "Hey you" has become "Hey▁you" and now turns into "▁Hey▁you".
    if (prepend) piece.prepend_in_place(replacement_);
    if (!options_.split) {
      out.push_back({std::move(piece), std::nullopt});
      return;
    }
    // Without a mark past the first character the split keeps the piece whole, which
    // is the piece itself when its ends are those of its text.
    const std::size_t n = piece.size();
    // Searching from byte 1 ignores a leading mark, which causes no cut. The range test is needed
    // because a slice narrows its original range to the characters it holds, so moving the piece
    // is equivalent only when the two ranges agree.
    if (piece.get().find(replacement_, 1) == std::string::npos &&
        (n == 0 || piece.original_offsets(0, n) == piece.original_range())) {
      out.push_back({std::move(piece), std::nullopt});
      return;
    }
    thread_local std::vector<NormalizedString> parts;
    parts.clear();
    // Each cut falls before a mark: "▁Hey▁you" gives "▁Hey" and "▁you".
    piece.split(marks, SplitBehavior::MergedWithNext, false, parts);
    for (auto& p : parts) out.push_back({std::move(p), std::nullopt});
    trim_scratch(parts);
  });
}

DecoderPtr MetaspaceDecoder::from_json(const nlohmann::json& j) {
  return std::make_unique<MetaspaceDecoder>(MetaspaceOptions::from_json(j, "decoder Metaspace"));
}

// Rewrites the tokens in place and keeps their number: "▁Hey", "▁you" become "Hey", " you", or "
// Hey", " you" when the scheme is Never.
void MetaspaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const std::string& in = tokens[t];
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
      const std::size_t start = i;
      const char32_t c = unicode::next_char(in, i);
      if (c != options_.replacement) {
        // Copies the character's original bytes, so nothing is encoded again.
        out.append(in, start, i - start);
      } else if (t != 0 || options_.prepend_scheme == PrependScheme::Never) {
        out.push_back(' ');
      }
    }
    tokens[t] = std::move(out);
  }
}

}  // namespace tavrin::tok
