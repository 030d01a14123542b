#include "src/tok/tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <type_traits>

#include "src/tok/byte_level.h"
#include "src/tok/json_util.h"
#include "src/tok/normalizers.h"
#include "src/tok/pre_tokenizers.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;

Direction parse_direction(const Json& j, const std::string& what) {
  const std::string d = json::get_string(j, what, "direction", "Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  json::fail(what, "unsupported direction '" + d + "'");
}

std::optional<TruncationParams> parse_truncation(const Json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string what = "truncation";
  json::check_keys(j, what, {"max_length", "stride", "strategy", "direction"});
  TruncationParams t;
  t.max_length = json::get_uint(j, what, "max_length");
  t.stride = json::get_uint(j, what, "stride", 0);
  const std::string s = json::get_string(j, what, "strategy", "LongestFirst");
  if (s == "LongestFirst") {
    t.strategy = TruncationStrategy::LongestFirst;
  } else if (s == "OnlyFirst") {
    t.strategy = TruncationStrategy::OnlyFirst;
  } else if (s == "OnlySecond") {
    t.strategy = TruncationStrategy::OnlySecond;
  } else {
    json::fail(what, "unsupported strategy '" + s + "'");
  }
  t.direction = parse_direction(j, what);
  return t;
}

std::optional<PaddingParams> parse_padding(const Json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string what = "padding";
  json::check_keys(j, what, {"strategy", "direction", "pad_to_multiple_of", "pad_id", "pad_type_id", "pad_token"});
  PaddingParams p;
  const Json& s = json::require(j, what, "strategy");
  if (s.is_string() && s.get<std::string>() == "BatchLongest") {
    p.fixed_length = std::nullopt;
  } else if (s.is_object() && s.size() == 1 && s.contains("Fixed")) {
    p.fixed_length = json::get_uint(s, what, "Fixed");
  } else {
    json::fail(what, "unsupported strategy " + s.dump());
  }
  p.direction = parse_direction(j, what);
  p.pad_to_multiple_of = json::get_uint(j, what, "pad_to_multiple_of", 0);
  p.pad_id = json::as_id(j.value("pad_id", Json(0)), what, "pad_id");
  p.pad_type_id = json::as_id(j.value("pad_type_id", Json(0)), what, "pad_type_id");
  p.pad_token = json::get_string(j, what, "pad_token", "[PAD]");
  return p;
}

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Maps byte offsets of a text to character offsets. Tokens come in text order, so a
// cursor walks the text about once; in ASCII text the two are the same.
class CharOffsets {
 public:
  CharOffsets(std::string_view text, bool chars) : text_(text), identity_(!chars || is_ascii(text)) {}
  Offsets convert(Offsets o) {
    if (identity_) return o;
    const std::size_t len = text_.size();
    if (o.first >= len) return o;
    if (o.second < len) {
      const std::size_t first = char_at(o.first);
      return {first, char_at(o.second)};
    }
    if (o.second == 0 || o.second - 1 >= len) return o;
    const std::size_t first = char_at(o.first);
    return {first, char_at(len - 1) + 1};
  }

 private:
  static bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
  // The index of the character holding byte i (i < the text's size).
  std::size_t char_at(std::size_t i) {
    while (byte_ < i) {
      ++byte_;
      if (starts_char(text_[byte_])) ++char_;
    }
    while (byte_ > i) {
      if (starts_char(text_[byte_])) --char_;
      --byte_;
    }
    return char_;
  }

  std::string_view text_;
  bool identity_;
  std::size_t byte_ = 0;
  std::size_t char_ = 0;
};

}  // namespace

Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError("cannot open " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw TokenizerError("cannot read " + path);
  return from_string(buf.str());
}

std::unique_ptr<Tokenizer> Tokenizer::from_string(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) throw TokenizerError("the file is not valid JSON");
  return from_json(j);
}

std::unique_ptr<Tokenizer> Tokenizer::from_json(const Json& j) {
  if (!j.is_object()) throw TokenizerError("the file does not hold a JSON object");
  json::check_keys(j, "tokenizer",
                   {"version", "truncation", "padding", "added_tokens", "normalizer", "pre_tokenizer", "model",
                    "post_processor", "decoder"});
  std::unique_ptr<Tokenizer> t(new Tokenizer());
  try {
    auto component = [&](const char* key) -> const Json* {
      auto it = j.find(key);
      return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    if (const Json* n = component("normalizer")) {
      t->normalizer_ = make_normalizer(*n);
      // A chain that opens with Prepend: the rest is how a text goes on after a cut.
      const Json* parts = n->contains("normalizers") ? &(*n)["normalizers"] : nullptr;
      if (n->value("type", Json()) == "Sequence" && parts != nullptr && parts->is_array() && !parts->empty() &&
          (*parts)[0].is_object() && (*parts)[0].value("type", Json()) == "Prepend") {
        Json rest = *n;
        rest["normalizers"].erase(0);
        t->continuation_normalizer_ = make_normalizer(rest);
      }
    }
    if (const Json* p = component("pre_tokenizer")) t->pre_tokenizer_ = make_pre_tokenizer(*p);
    const Json* m = component("model");
    if (m == nullptr) throw TokenizerError("model: missing");
    t->model_ = make_model(*m);
    if (const Json* p = component("post_processor")) t->post_processor_ = make_post_processor(*p);
    if (const Json* d = component("decoder")) t->decoder_ = make_decoder(*d);
    if (const Json* tr = component("truncation")) t->truncation_ = parse_truncation(*tr);
    if (const Json* pa = component("padding")) t->padding_ = parse_padding(*pa);
    std::vector<AddedToken> added;
    if (const Json* a = component("added_tokens")) {
      if (!a->is_array()) throw TokenizerError("added_tokens: must be a list");
      for (const auto& item : *a) added.push_back(AddedToken::from_json(item));
    }
    t->added_ = AddedVocabulary(std::move(added), t->normalizer_.get());
  } catch (const Json::exception& e) {
    throw TokenizerError(std::string("malformed component: ") + e.what());
  }
  // The byte-level pre-tokenizer splits with the GPT-2 pattern unless told not to.
  const Json* pre = j.contains("pre_tokenizer") ? &j["pre_tokenizer"] : nullptr;
  const bool gpt2_pattern = pre != nullptr && pre->is_object() && pre->value("type", Json()) == "ByteLevel" &&
                            pre->value("use_regex", Json(true)) == Json(true);
  t->finish_loading(gpt2_pattern);
  return t;
}

void Tokenizer::finish_loading(bool gpt2_pattern) {
  // A piece may start at a blank after a visible character when every stage decides
  // there as it would inside the text: BERT's cleaning and splitting work character by
  // character, and no match of the GPT-2 pattern takes both a visible character and
  // the blank after it (its look-ahead only reads blanks).
  const bool bert = (!normalizer_ || dynamic_cast<const BertNormalizer*>(normalizer_.get()) != nullptr) &&
                    dynamic_cast<const BertPreTokenizer*>(pre_tokenizer_.get()) != nullptr;
  const bool byte_level = !normalizer_ && gpt2_pattern &&
                          dynamic_cast<const ByteLevelPreTokenizer*>(pre_tokenizer_.get()) != nullptr;
  // Otherwise every stage says so itself.
  const bool stages = (!normalizer_ || normalizer_->same_when_cut_before_blanks()) && pre_tokenizer_ &&
                      pre_tokenizer_->blank_cut() == PreTokenizer::BlankCut::Splits;
  cut_at_blanks_ = (bert || byte_level || stages) && added_.matches_stop_at_blanks();
  const auto* bert_normalizer = dynamic_cast<const BertNormalizer*>(normalizer_.get());
  cut_before_ideographs_ = cut_at_blanks_ && bert && bert_normalizer != nullptr &&
                           bert_normalizer->isolates_ideographs() && added_.matches_stop_at_ideographs();
  // A text the model takes whole (no pre-tokenizer) after a normalizer that marks its
  // start (Llama's "\u2581"): it may be cut before a blank after a letter or digit when
  // the rest of the chain turns that blank into a mark the model always breaks before,
  // later pieces skip the start mark, and no added token ends at such a cut.
  if (!cut_at_blanks_ && !pre_tokenizer_ && continuation_normalizer_ &&
      continuation_normalizer_->same_when_cut_before_blanks() && !model_->word_start().empty() &&
      added_.no_match_ends_before_blanks_after_alnum()) {
    NormalizedString probe(" a");
    continuation_normalizer_->normalize(probe);
    cut_continues_ = probe.get() == std::string(model_->word_start()) + "a";
  }
  if (!cut_continues_) continuation_normalizer_.reset();
  if (!post_processor_) {
    layout_ = SingleLayout{};
    return;
  }
  layout_ = post_processor_->single_layout();
  // The layout must add what added_tokens() says, which truncation leaves room for.
  if (layout_ && layout_->before.size() + layout_->after.size() != post_processor_->added_tokens(false)) {
    layout_.reset();
  }
  if (layout_ && layout_->trim_spaces) {
    // Trimming reads a token's text: a model token's is its vocabulary entry.
    space_trims_.resize(model_->vocab_size());
    for (std::uint32_t id = 0; id < space_trims_.size(); ++id) {
      if (const auto text = model_->id_to_token(id)) space_trims_[id] = byte_level::count_spaces(*text);
    }
  }
}

Offsets Tokenizer::trim_spaces(std::uint32_t id, std::string_view value, Offsets o) const {
  // Texts that come with the token (added tokens, or all with kTexts) are read as they are.
  byte_level::SpaceTrim t;
  if (!value.empty() || id >= space_trims_.size()) {
    t = byte_level::count_spaces(!value.empty() ? value : model_->id_to_token(id).value_or(std::string_view()));
  } else {
    t = space_trims_[id];
  }
  byte_level::trim(o, t);
  return o;
}

namespace {

// Long texts are tokenized in pieces of about this many bytes, so the pieces' working
// data stays in the cache and the memory a text needs does not grow with it.
constexpr std::size_t kPieceBytes = 8192;

// Where the piece starting at `from` ends: before a blank that follows a visible
// ASCII character, about kPieceBytes on; the text's end when there is none.
// With after_alnum, only after an ASCII letter or digit; with ideographs, before a
// CJK ideograph too.
std::size_t piece_end(std::string_view text, std::size_t from, bool after_alnum, bool ideographs) {
  if (text.size() - from <= 2 * kPieceBytes) return text.size();
  for (std::size_t i = from + kPieceBytes; i < text.size(); ++i) {
    // Ideographs start at U+3400: their first byte is at least 0xE3.
    const auto lead = static_cast<unsigned char>(text[i]);
    if (ideographs && lead >= 0xE3 && i + (lead >= 0xF0 ? 3 : 2) < text.size()) {
      std::size_t at = i;
      if (unicode::is_chinese_char(unicode::next_char(text, at))) return i;
    }
    const auto before = static_cast<unsigned char>(text[i - 1]);
    if (text[i] != ' ') continue;
    if (after_alnum ? std::isalnum(before) != 0 : before > 0x20 && before < 0x7F) return i;
  }
  return text.size();
}

}  // namespace

template <bool kTexts, typename Sink>
void Tokenizer::for_each_token(std::string_view text, OffsetUnit unit, Sink&& sink) const {
  CharOffsets chars(text, unit == OffsetUnit::Chars);
  std::vector<std::conditional_t<kTexts, Token, TokenSpan>> tokens;
  std::size_t base = 0;
  std::size_t word_base = 0;
  do {
    const std::size_t end = cut_at_blanks_ || cut_continues_
                                ? piece_end(text, base, cut_continues_, cut_before_ideographs_)
                                : text.size();
    PreTokenizedString pts{std::string(text.substr(base, end - base))};
    const bool continued = cut_continues_ && base > 0;
    added_.extract_and_normalize(pts, normalizer_.get(), continued ? continuation_normalizer_.get() : nullptr);
    if (pre_tokenizer_) pre_tokenizer_->pre_tokenize(pts);

    auto& splits = pts.splits();
    // The text before the cut and after it are one piece of the whole text.
    if (continued && !splits.empty() && !splits[0].tokens && word_base > 0) --word_base;
    if (base == 0) {
      const std::size_t n = splits.size() + splits.size() / 4;
      sink.reserve(end == text.size() ? n : n * text.size() / (end - base));
    }
    auto emit = [&](auto& tok, const NormalizedString& normalized, std::uint32_t word) {
      Offsets o = normalized.original_offsets(tok.offsets.first, tok.offsets.second);
      o = chars.convert({o.first + base, o.second + base});
      if constexpr (std::is_same_v<std::decay_t<decltype(tok)>, Token>) {
        sink(tok.id, std::move(tok.value), o, word);
      } else {
        sink(tok.id, std::string(), o, word);
      }
    };
    for (std::size_t w = 0; w < splits.size(); ++w) {
      if constexpr (requires { sink.done(); }) {
        if (sink.done()) return;
      }
      Split& split = splits[w];
      const auto word = static_cast<std::uint32_t>(word_base + w);
      if (split.tokens) {
        // Added tokens keep their texts even without kTexts: an lstrip match holds
        // the blanks it took, which offset trimming reads.
        for (auto& tok : *split.tokens) emit(tok, split.normalized, word);
        continue;
      }
      tokens.clear();
      if constexpr (kTexts) {
        model_->tokenize(split.normalized.get(), tokens);
      } else {
        model_->tokenize_spans(split.normalized.get(), tokens);
      }
      for (auto& tok : tokens) emit(tok, split.normalized, word);
    }
    word_base += splits.size();
    base = end;
    if constexpr (requires { sink.done(); }) {
      if (sink.done()) return;
    }
  } while (base < text.size());
}

namespace {

// Collects an encoding, token texts included.
struct EncodingSink {
  Encoding& e;
  std::uint32_t type_id;
  void reserve(std::size_t n) { e.reserve(n); }
  void operator()(std::uint32_t id, std::string&& value, Offsets o, std::uint32_t word) {
    e.push(id, type_id, std::move(value), o, 0, 1, word);
  }
};

// An encoding of the first `keep` tokens that counts the text's tokens up to limit + 1.
struct HeadSink {
  Encoding& e;
  std::uint32_t type_id;
  std::size_t keep;
  std::size_t limit;
  std::size_t count = 0;
  void reserve(std::size_t n) { e.reserve(std::min(n, keep)); }
  bool done() const { return count > limit; }
  void operator()(std::uint32_t id, std::string&& value, Offsets o, std::uint32_t word) {
    if (count > limit) return;
    if (count < keep) e.push(id, type_id, std::move(value), o, 0, 1, word);
    ++count;
  }
};

// What encode_windows needs of a text's tokens.
struct LeanTokens {
  std::vector<std::uint32_t> ids;
  std::vector<Offsets> offsets;
  std::vector<std::uint32_t> words;
  void reserve(std::size_t n) {
    ids.reserve(n);
    offsets.reserve(n);
    words.reserve(n);
  }
  std::function<Offsets(std::uint32_t, std::string_view, Offsets)> trim;  // set: offsets trimmed
  void operator()(std::uint32_t id, std::string&& value, Offsets o, std::uint32_t word) {
    ids.push_back(id);
    offsets.push_back(trim ? trim(id, value, o) : o);
    words.push_back(word);
  }
};

// Appends a layout's special tokens, with their texts when the encoding keeps texts.
void append_specials(Encoding& e, const std::vector<SingleLayout::Special>& list, bool texts) {
  for (const auto& s : list) {
    if (texts) e.tokens.push_back(s.token);
    e.ids.push_back(s.id);
    e.type_ids.push_back(s.type_id);
    e.offsets.emplace_back(0, 0);
    e.special_tokens_mask.push_back(1);
    e.attention_mask.push_back(1);
    e.words.emplace_back(std::nullopt);
  }
}

// Builds the windows of a text as its tokens arrive, cut to the right: a window is
// full with `room` tokens of text, and the next token opens a new one that starts
// with the last `stride` tokens of the full one. Ends with finish(). Token texts are
// kept with kTexts.
template <bool kTexts, typename Trim>
class WindowSink {
 public:
  WindowSink(const SingleLayout& layout, std::optional<std::size_t> room, std::size_t stride,
             std::vector<Encoding>& out, Trim trim)
      : layout_(layout), room_(room), stride_(stride), out_(out), trim_(trim) {}

  void reserve(std::size_t n) {
    if (!room_ && out_.empty()) open(n);
  }

  void operator()(std::uint32_t id, std::string&& value, Offsets o, std::uint32_t word) {
    if (out_.empty()) open(room_.value_or(0));
    if (room_ && in_window_ == *room_) next_window();
    Encoding& e = out_.back();
    e.offsets.push_back(layout_.trim_spaces ? trim_(id, value, o) : o);
    if constexpr (kTexts) e.tokens.push_back(std::move(value));
    e.ids.push_back(id);
    e.type_ids.push_back(out_.size() == 1 && layout_.type_id ? *layout_.type_id : 0u);
    e.special_tokens_mask.push_back(0);
    e.attention_mask.push_back(1);
    e.words.emplace_back(word);
    ++in_window_;
  }

  // The special tokens after the text, then padding to `padded` (or to the first
  // window's length, rounded up to a multiple of `multiple`) on the right.
  void finish(const std::optional<PaddingParams>& padding) {
    if (out_.empty()) open(0);
    for (Encoding& e : out_) append_specials(e, layout_.after, kTexts);
    if (!padding) return;
    std::size_t length = padding->fixed_length.value_or(out_[0].size());
    const std::size_t m = padding->pad_to_multiple_of;
    if (m > 0 && length % m > 0) length += m - length % m;
    for (Encoding& e : out_) e.pad(length, padding->pad_id, padding->pad_type_id, padding->pad_token, Direction::Right);
  }

 private:
  void open(std::size_t text_tokens) {
    Encoding e;
    const std::size_t n = layout_.before.size() + text_tokens + layout_.after.size();
    if constexpr (kTexts) e.tokens.reserve(n);
    e.ids.reserve(n);
    e.type_ids.reserve(n);
    e.offsets.reserve(n);
    e.special_tokens_mask.reserve(n);
    e.attention_mask.reserve(n);
    e.words.reserve(n);
    append_specials(e, layout_.before, kTexts);
    out_.push_back(std::move(e));
    in_window_ = 0;
  }

  void next_window() {
    if (stride_ >= *room_) {
      throw TokenizerError("truncation stride (" + std::to_string(stride_) +
                           ") must be smaller than the room left for text (" + std::to_string(*room_) + " tokens)");
    }
    open(*room_);
    // out_ may have moved its windows: take both ends afresh.
    const Encoding& full = out_[out_.size() - 2];
    Encoding& e = out_.back();
    const auto from = static_cast<std::ptrdiff_t>(full.size() - stride_);
    auto repeat = [&](auto& to, const auto& v) { to.insert(to.end(), v.begin() + from, v.end()); };
    if constexpr (kTexts) repeat(e.tokens, full.tokens);
    repeat(e.ids, full.ids);
    e.type_ids.insert(e.type_ids.end(), stride_, 0u);
    repeat(e.offsets, full.offsets);
    repeat(e.special_tokens_mask, full.special_tokens_mask);
    repeat(e.attention_mask, full.attention_mask);
    repeat(e.words, full.words);
    in_window_ = stride_;
  }

  const SingleLayout& layout_;
  std::optional<std::size_t> room_;  // none: one window
  std::size_t stride_;
  std::vector<Encoding>& out_;
  Trim trim_;
  std::size_t in_window_ = 0;  // text tokens in the last window
};

}  // namespace

Encoding Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id, OffsetUnit unit) const {
  Encoding e;
  for_each_token<true>(text, unit, EncodingSink{e, type_id});
  return e;
}

Encoding Tokenizer::encode_head(std::string_view text, std::uint32_t type_id, OffsetUnit unit, std::size_t keep,
                                std::size_t limit, std::size_t& count) const {
  Encoding e;
  HeadSink sink{e, type_id, keep, limit};
  for_each_token<true>(text, unit, sink);
  count = sink.count;
  return e;
}

namespace {

void truncate_encodings(Encoding& first, std::optional<Encoding>& second, const TruncationParams& p) {
  if (p.max_length == 0) {
    first.truncate(0, p.stride, p.direction);
    if (second) second->truncate(0, p.stride, p.direction);
    return;
  }
  const std::size_t total = first.size() + (second ? second->size() : 0);
  if (total <= p.max_length) return;
  const std::size_t to_remove = total - p.max_length;
  switch (p.strategy) {
    case TruncationStrategy::LongestFirst: {
      if (!second) {
        first.truncate(total - to_remove, p.stride, p.direction);
        return;
      }
      // Cut the longer sequence first; when both are too long, share the room.
      std::size_t n1 = first.size();
      std::size_t n2 = second->size();
      const bool swap = n1 > n2;
      if (swap) std::swap(n1, n2);
      if (n1 > p.max_length) {
        n2 = n1;
      } else {
        n2 = std::max(n1, p.max_length - n1);
      }
      if (n1 + n2 > p.max_length) {
        n1 = p.max_length / 2;
        n2 = n1 + p.max_length % 2;
      }
      if (swap) std::swap(n1, n2);
      first.truncate(n1, p.stride, p.direction);
      second->truncate(n2, p.stride, p.direction);
      return;
    }
    case TruncationStrategy::OnlyFirst:
    case TruncationStrategy::OnlySecond: {
      Encoding* target = &first;
      if (p.strategy == TruncationStrategy::OnlySecond) {
        if (!second) throw TokenizerError("truncation only_second needs a second sequence");
        target = &*second;
      }
      const std::size_t len = target->size();
      if (len <= to_remove) throw TokenizerError("the sequence to truncate is too short to fit the maximum length");
      target->truncate(len - to_remove, p.stride, p.direction);
      return;
    }
  }
}

}  // namespace

Encoding Tokenizer::post_process(Encoding first, std::optional<Encoding> second, bool add_special_tokens) const {
  if (truncation_) {
    TruncationParams p = *truncation_;
    const std::size_t added = post_processor_ ? post_processor_->added_tokens(second.has_value()) : 0;
    if (add_special_tokens && added > 0) {
      // The special tokens take room of their own.
      if (added > p.max_length) {
        throw TokenizerError("maximum length " + std::to_string(p.max_length) + " leaves no room next to " +
                             std::to_string(added) + " special tokens");
      }
      p.max_length -= added;
    }
    truncate_encodings(first, second, p);
  }
  std::vector<Encoding> parts;
  parts.push_back(std::move(first));
  if (second) parts.push_back(std::move(*second));
  if (post_processor_) post_processor_->process_encodings(parts, add_special_tokens);
  Encoding out = parts.size() == 1 ? std::move(parts[0]) : Encoding::merge(std::move(parts));
  if (padding_) {
    std::size_t length = padding_->fixed_length.value_or(out.size());
    const std::size_t m = padding_->pad_to_multiple_of;
    if (m > 0 && length % m > 0) length += m - length % m;
    out.pad(length, padding_->pad_id, padding_->pad_type_id, padding_->pad_token, padding_->direction);
  }
  return out;
}

std::size_t Tokenizer::added_tokens(bool is_pair) const {
  return post_processor_ ? post_processor_->added_tokens(is_pair) : 0;
}

template <bool kTexts>
bool Tokenizer::stream_windows(std::string_view text, OffsetUnit unit, std::vector<Encoding>& out) const {
  if (!layout_) return false;
  // What post_process does to one text, window by window: truncation's ranges, the
  // special tokens around each, then padding; here when the windows are cut to the
  // right and padded on the right, so they fill as the tokens come.
  const SingleLayout& layout = *layout_;
  std::optional<TruncationParams> p = truncation_;
  if (p && p->max_length <= layout.before.size() + layout.after.size()) return false;
  if (p) p->max_length -= layout.before.size() + layout.after.size();
  if ((padding_ && padding_->direction == Direction::Left) || (p && p->direction == Direction::Left)) return false;
  auto trim = [this](std::uint32_t id, std::string_view value, Offsets o) { return trim_spaces(id, value, o); };
  WindowSink<kTexts, decltype(trim)> sink(layout, p ? std::optional<std::size_t>(p->max_length) : std::nullopt,
                                          p ? p->stride : 0, out, trim);
  for_each_token<kTexts>(text, unit, sink);
  if (p && p->strategy == TruncationStrategy::OnlySecond && out.size() > 1) {
    throw TokenizerError("truncation only_second needs a second sequence");
  }
  sink.finish(padding_);
  return true;
}

std::vector<Encoding> Tokenizer::encode_windows(std::string_view text, OffsetUnit unit) const {
  if (!is_ascii(text) && !unicode::is_valid_utf8(text)) throw TokenizerError("the text is not valid UTF-8");
  std::vector<Encoding> out;
  if (stream_windows<false>(text, unit, out)) return out;
  if (!layout_) {
    Encoding e = post_process(encode_sequence(text, 0, unit), std::nullopt, true);
    std::vector<Encoding> rest = std::move(e.overflowing);
    e.overflowing.clear();
    out.reserve(1 + rest.size());
    out.push_back(std::move(e));
    for (auto& r : rest) out.push_back(std::move(r));
    return out;
  }

  // The rarer cases: all the tokens first, then the windows cut from them.
  const SingleLayout& layout = *layout_;
  const std::size_t added = layout.before.size() + layout.after.size();
  std::optional<TruncationParams> p = truncation_;
  if (p && added > 0) {
    if (added > p->max_length) {
      throw TokenizerError("maximum length " + std::to_string(p->max_length) + " leaves no room next to " +
                           std::to_string(added) + " special tokens");
    }
    p->max_length -= added;
  }
  LeanTokens seq;
  if (layout.trim_spaces) {
    seq.trim = [this](std::uint32_t id, std::string_view value, Offsets o) { return trim_spaces(id, value, o); };
  }
  for_each_token<false>(text, unit, seq);
  const std::size_t len = seq.ids.size();
  std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, len}};
  if (p) {
    if (p->max_length != 0 && len > p->max_length && p->strategy == TruncationStrategy::OnlySecond) {
      throw TokenizerError("truncation only_second needs a second sequence");
    }
    if (p->max_length == 0 || len > p->max_length) {
      ranges = Encoding::window_ranges(len, p->max_length, p->stride, p->direction);
    }
  }

  std::size_t padded = 0;
  if (padding_) {
    padded = padding_->fixed_length.value_or(ranges[0].second - ranges[0].first + added);
    const std::size_t m = padding_->pad_to_multiple_of;
    if (m > 0 && padded % m > 0) padded += m - padded % m;
  }
  out.reserve(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto [start, stop] = ranges[k];
    const std::size_t n = stop - start + added;
    const std::size_t pads = padded > n ? padded - n : 0;
    Encoding e;
    e.ids.reserve(n + pads);
    e.type_ids.reserve(n + pads);
    e.offsets.reserve(n + pads);
    e.special_tokens_mask.reserve(n + pads);
    e.attention_mask.reserve(n + pads);
    e.words.reserve(n + pads);
    const auto from = static_cast<std::ptrdiff_t>(start);
    const auto to = static_cast<std::ptrdiff_t>(stop);
    append_specials(e, layout.before, false);
    e.ids.insert(e.ids.end(), seq.ids.begin() + from, seq.ids.begin() + to);
    // The template's type id reaches the first window only, as in post_process.
    e.type_ids.insert(e.type_ids.end(), stop - start, k == 0 && layout.type_id ? *layout.type_id : 0u);
    e.offsets.insert(e.offsets.end(), seq.offsets.begin() + from, seq.offsets.begin() + to);
    e.special_tokens_mask.insert(e.special_tokens_mask.end(), stop - start, 0u);
    e.attention_mask.insert(e.attention_mask.end(), stop - start, 1u);
    e.words.insert(e.words.end(), seq.words.begin() + from, seq.words.begin() + to);
    append_specials(e, layout.after, false);
    if (pads > 0) e.pad(n + pads, padding_->pad_id, padding_->pad_type_id, padding_->pad_token, padding_->direction);
    out.push_back(std::move(e));
  }
  return out;
}

Encoding Tokenizer::encode(std::string_view text, OffsetUnit unit, bool add_special_tokens) const {
  if (!is_ascii(text) && !unicode::is_valid_utf8(text)) throw TokenizerError("the text is not valid UTF-8");
  std::vector<Encoding> windows;
  if (add_special_tokens && stream_windows<true>(text, unit, windows)) {
    Encoding first = std::move(windows[0]);
    first.overflowing.reserve(windows.size() - 1);
    for (std::size_t k = 1; k < windows.size(); ++k) first.overflowing.push_back(std::move(windows[k]));
    return first;
  }
  return post_process(encode_sequence(text, 0, unit), std::nullopt, add_special_tokens);
}

Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second, OffsetUnit unit,
                                bool add_special_tokens) const {
  if (!unicode::is_valid_utf8(first) || !unicode::is_valid_utf8(second)) {
    throw TokenizerError("the text is not valid UTF-8");
  }
  return post_process(encode_sequence(first, 0, unit), encode_sequence(second, 1, unit), add_special_tokens);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = added_.token_to_id(token)) return id;
  return model_->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (const AddedToken* t = added_.by_id(id)) return t->content;
  if (auto t = model_->id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

std::string Tokenizer::decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    if (const AddedToken* t = added_.by_id(id)) {
      if (skip_special_tokens && t->special) continue;
      tokens.push_back(t->content);
    } else if (auto m = model_->id_to_token(id)) {
      tokens.emplace_back(*m);
    }
  }
  if (decoder_) return decoder_->decode(std::move(tokens));
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ' ';
    out += tokens[i];
  }
  return out;
}

}  // namespace tavrin::tok
