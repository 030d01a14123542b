/*
 * Byte pair encoding: turns a piece of text into vocabulary ids with byte ranges. from_json reads
 * the settings and the merge list, and the constructor resolves them to ids and fills the lookup
 * tables, which the const methods then only read. tokenize and tokenize_spans both go through
 * for_each_symbol, which cuts the piece into words where that cannot change the result.
 * word_symbols answers each word from a per-thread cache or has merge build it, first as one
 * symbol per character or byte and then by applying the merges.
 */
#include "src/tok/bpe.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>

#include "src/tok/error.h"
#include "src/tok/json_util.h"
#include "src/tok/scratch.h"
#include "src/tok/unicode.h"
#include "src/tok/word_cache.h"
#include "src/tok/wordpiece.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;

// Pieces merged before, per thread, so no lock is ever taken: an entry is
// exactly what merging gives.
using SymbolCache = WordCache<BpeModel::Symbol, 256>;
// Shared by all models used on a thread, so lookups pass the model's own key along with the word.
thread_local SymbolCache symbol_cache;

// Atomic so that models built on different threads at once still get different keys.
std::atomic<std::uint64_t> next_cache_key{1};

// The hex digits are upper case and padded to two, since the vocabulary is searched for this exact
// text: 10 gives "<0x0A>". Its six characters and the terminator fit the buffer.
std::string byte_token(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// A missing field and a null one both give nullopt, while an empty string is kept as a value.
std::optional<std::string> optional_string(const Json& j, const std::string& what, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) json::fail(what, std::string("field '") + key + "' must be a string");
  return it->get<std::string>();
}

}  // namespace

// A merge's rank is its position in the list, so the order of merges matters. Both parts and their
// joined form must be in the vocabulary, or construction throws.
BpeModel::BpeModel(Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges, Options options)
    : vocab_(std::move(vocab)), options_(std::move(options)), merges_(merges.size()), cache_key_(next_cache_key++) {
  const std::size_t prefix_len = options_.continuing_subword_prefix ? options_.continuing_subword_prefix->size() : 0;
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    auto a_id = vocab_.id(a);
    if (!a_id) throw TokenizerError("BPE: merge token '" + a + "' is not in the vocabulary");
    auto b_id = vocab_.id(b);
    if (!b_id) throw TokenizerError("BPE: merge token '" + b + "' is not in the vocabulary");
    // The right part drops its continuation prefix when joined.
    if (b.size() < prefix_len ||
        (prefix_len < b.size() && (static_cast<unsigned char>(b[prefix_len]) & 0xC0) == 0x80)) {
      // The length test keeps the append below from starting past the end of b. The other test
      // refuses a cut inside a UTF-8 character, which would leave a joined token with broken text.
      throw TokenizerError("BPE: merge token '" + b + "' is shorter than the continuing subword prefix");
    }
    // With the prefix "##", "un" and "##able" join to "unable". The left part keeps whatever
    // prefix it has.
    joined.assign(a).append(b, prefix_len);
    auto new_id = vocab_.id(joined);
    if (!new_id) throw TokenizerError("BPE: merged token '" + joined + "' is not in the vocabulary");
    merges_.insert(*a_id, *b_id, {static_cast<std::uint32_t>(rank), *new_id});
  }
  // -1 means that the character has no token of its own. The table spares the commonest lookups a
  // search in the vocabulary.
  small_chars_.fill(-1);
  std::string s;
  for (char32_t c = 0; c < small_chars_.size(); ++c) {
    s.clear();
    unicode::append_utf8(s, c);
    if (auto id = vocab_.id(s)) small_chars_[c] = static_cast<std::int32_t>(*id);
  }
  // A merge joins across the start of a run of c only if it joins a left part not
  // ending in c to a right part starting with c. With no such merge, and c a known
  // one-character token (so no unknown-token fusing crosses it either), merging
  // each stretch that starts at such a run on its own gives the same symbols.
  const bool plain = prefix_len == 0 && (!options_.end_of_word_suffix || options_.end_of_word_suffix->empty());
  for (const char* c : {"\u2581", "\u0120"}) {
    const std::string_view mark(c);
    // With a prefix or suffix, what a character is looked up as depends on its place in the piece,
    // so cutting the piece would change the result.
    if (!plain || !vocab_.id(mark)) continue;
    bool crossed = false;
    for (const auto& [a, b] : merges) {
      // A merge of the mark with itself is allowed, since it stays inside a run. A merge of "a"
      // with the mark plus "b" reaches across the start of a run and rules this mark out.
      const bool a_ends = a.size() >= mark.size() && std::string_view(a).substr(a.size() - mark.size()) == mark;
      if (!a_ends && std::string_view(b).substr(0, mark.size()) == mark) {
        crossed = true;
        break;
      }
    }
    if (!crossed) {
      word_start_ = mark;
      break;
    }
  }
  byte_fallback_ids_.fill(-1);
  // The counter is an int because an unsigned char would wrap after 255 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    if (auto id = vocab_.id(byte_token(static_cast<unsigned char>(b)))) {
      byte_fallback_ids_[static_cast<std::size_t>(b)] = static_cast<std::int32_t>(*id);
    }
  }
}

ModelPtr BpeModel::from_json(const Json& j) {
  const std::string what = "model BPE";
  json::check_keys(j, what,
                   {"type", "dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix", "fuse_unk",
                    "byte_fallback", "ignore_merges", "vocab", "merges"});
  auto dropout = j.find("dropout");
  // Only a missing or null dropout passes; even 0 is refused.
  if (dropout != j.end() && !dropout->is_null()) {
    // Dropout draws random merges: the same text would not always give the same ids.
    json::fail(what, "dropout is not supported (it must be null)");
  }
  Options o;
  o.unk_token = optional_string(j, what, "unk_token");
  o.continuing_subword_prefix = optional_string(j, what, "continuing_subword_prefix");
  o.end_of_word_suffix = optional_string(j, what, "end_of_word_suffix");
  o.fuse_unk = json::get_bool(j, what, "fuse_unk", false);
  o.byte_fallback = json::get_bool(j, what, "byte_fallback", false);
  o.ignore_merges = json::get_bool(j, what, "ignore_merges", false);

  const Json& list = json::require(j, what, "merges");
  if (!list.is_array()) json::fail(what, "field 'merges' must be a list");
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(list.size());
  for (const Json& m : list) {
    if (m.is_string()) {
      // "left right", exactly one space; "#version" lines are comments.
      const std::string& line = m.get_ref<const std::string&>();
      // Skipped lines take no rank, and the number in the error below does not count them either.
      if (line.rfind("#version", 0) == 0) continue;
      const auto space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
        json::fail(what, "merge " + std::to_string(merges.size() + 1) + " is not two tokens separated by a space");
      }
      merges.emplace_back(line.substr(0, space), line.substr(space + 1));
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      // The pair form can also hold tokens that contain a space, which the string form cannot
      // express.
      merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
    } else {
      json::fail(what, "merges must be \"a b\" strings or [\"a\", \"b\"] pairs");
    }
  }
  // Errors from the constructor do not say which part of the file they concern, so they are passed
  // on with the model's name.
  try {
    return std::make_unique<BpeModel>(vocab_from_json(j, what), merges, std::move(o));
  } catch (const TokenizerError& e) {
    json::fail(what, e.what());
  }
}

// Appends to out without clearing it. Each character is tried as a token, then as byte tokens if
// byte_fallback is set, then as the unknown token.
void BpeModel::initial_symbols(std::string_view piece, std::vector<Symbol>& out) const {
  // An empty prefix or suffix changes nothing.
  const std::string* prefix = options_.continuing_subword_prefix && !options_.continuing_subword_prefix->empty()
                                  ? &*options_.continuing_subword_prefix
                                  : nullptr;
  const std::string* suffix = options_.end_of_word_suffix && !options_.end_of_word_suffix->empty()
                                  ? &*options_.end_of_word_suffix
                                  : nullptr;
  // The latest unknown symbol is held back rather than pushed, so that with fuse_unk the next
  // unknown character can still lengthen it.
  std::optional<Symbol> unk;
  std::string s;
  std::size_t i = 0;
  while (i < piece.size()) {
    const std::size_t start = i;
    const char32_t c = unicode::next_char(piece, i);
    const auto len = static_cast<std::uint32_t>(i - start);
    const bool with_prefix = prefix != nullptr && start != 0;
    // With the prefix "##" and the suffix "</w>", the piece "ab" is looked up as "a" and
    // "##b</w>". A piece of one character gets the suffix but no prefix.
    const bool with_suffix = suffix != nullptr && i == piece.size();
    // What is looked up: the character, after the prefix when it continues a word and
    // before the suffix when it ends one.
    auto looked_up = [&]() -> std::string_view {
      // The returned view points into s, so it holds only until the next call.
      s.clear();
      if (with_prefix) s.append(*prefix);
      s.append(piece.substr(start, len));
      if (with_suffix) s.append(*suffix);
      return s;
    };
    std::optional<std::uint32_t> id;
    // The table was filled from bare characters, so it cannot answer for text with a prefix or
    // suffix. Within its range, -1 is final and the vocabulary is not asked again.
    if (c < small_chars_.size() && !with_prefix && !with_suffix) {
      if (small_chars_[c] >= 0) id = static_cast<std::uint32_t>(small_chars_[c]);
    } else {
      id = vocab_.id(looked_up());
    }
    if (id) {
      if (unk) {
        out.push_back(*unk);
        unk.reset();
      }
      out.push_back({*id, len});
      continue;
    }
    if (options_.byte_fallback) {
      // Every byte of the looked-up text as <0xNN>, when all of them exist.
      const std::string_view text = looked_up();
      bool all = true;
      // All or nothing: if one byte has no token, the whole character goes on to the unknown
      // token. When all exist, "é" becomes <0xC3> and <0xA9>, each one byte long.
      for (const unsigned char b : unicode::as_bytes(text)) all = all && byte_fallback_ids_[b] >= 0;
      if (all) {
        for (const unsigned char b : unicode::as_bytes(text))
          out.push_back({static_cast<std::uint32_t>(byte_fallback_ids_[b]), 1});
        continue;
      }
    }
    if (options_.unk_token) {
      // Looked up only when needed, so a model whose unknown token is missing from the vocabulary
      // still loads and throws at the first character that needs it.
      auto unk_id = vocab_.id(*options_.unk_token);
      if (!unk_id)
        throw TokenizerError("BPE: the unknown token '" + *options_.unk_token + "' is not in the vocabulary");
      if (unk && options_.fuse_unk) {
        // Two unknown characters of three bytes each in a row become one symbol of length 6;
        // without fuse_unk they stay two symbols of length 3.
        unk->len += len;
      } else {
        if (unk) out.push_back(*unk);
        unk = Symbol{*unk_id, len};
      }
    }
    // Without an unknown token the character is dropped.
  }
  if (unk) out.push_back(*unk);
}

// The result must depend on nothing but the piece and the model's fixed tables, because
// word_symbols caches it under the word and the model's key.
void BpeModel::merge(std::string_view piece, std::vector<Symbol>& symbols) const {
  symbols.clear();
  initial_symbols(piece, symbols);
  merge_symbols(merges_, symbols);
}

// The span points into this thread's cache or its scratch buffer, so use it up before the next
// call on the same thread.
std::span<const BpeModel::Symbol> BpeModel::word_symbols(std::string_view word) const {
  const bool cached = SymbolCache::keeps(word);
  const std::uint64_t h = cached ? hash_word(word) : 0;
  if (cached) {
    // An empty result counts as a miss, so a word whose characters are all dropped is merged again
    // each time.
    if (const auto hit = symbol_cache.find(cache_key_, word, h); !hit.empty()) return hit;
  }
  thread_local std::vector<Symbol> symbols;
  trim_scratch(symbols);
  merge(word, symbols);
  if (cached) symbol_cache.insert(word, h, symbols);
  return symbols;
}

// Calls emit with each symbol and its byte offset in the whole piece; the offset is the word's
// start plus the lengths of the symbols before it.
template <typename Emit>
void BpeModel::for_each_symbol(std::string_view piece, Emit&& emit) const {
  auto word = [&](std::string_view w, std::size_t base) {
    for (const Symbol& s : word_symbols(w)) {
      emit(s, base);
      base += s.len;
    }
  };
  // Needed for more than speed: an empty mark would match everywhere and the inner loop below
  // would never move on.
  if (word_start_.empty()) {
    word(piece, 0);
    return;
  }
  // Cut before every run of the mark that follows something else.
  std::size_t start = 0;
  // Starting at 1 keeps a mark at the very start from producing an empty first word. With a
  // three-byte mark written as _, "_a__b" is cut once, at byte 4, into "_a" and "__b": the mark at
  // byte 7 follows another mark and is passed over.
  std::size_t from = 1;
  while (true) {
    std::size_t at = piece.find(word_start_, from);
    while (at != std::string_view::npos && at >= word_start_.size() &&
           piece.substr(at - word_start_.size(), word_start_.size()) == word_start_) {
      at = piece.find(word_start_, at + word_start_.size());
    }
    if (at == std::string_view::npos) break;
    word(piece.substr(start, at - start), start);
    start = at;
    from = at + word_start_.size();
  }
  word(piece.substr(start), start);
}

void BpeModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (piece.empty()) return;
  // Despite the option's name, merges still apply when the whole piece is not a token. The test
  // comes before any cutting because it concerns the piece as a whole.
  if (options_.ignore_merges) {
    if (auto id = vocab_.id(piece)) {
      out.push_back({*id, std::string(piece), {0, piece.size()}});
      return;
    }
  }
  for_each_symbol(piece, [&](const Symbol& s, std::size_t start) {
    // The text comes from the vocabulary, not from the piece, so an unknown character shows the
    // unknown token's text while its offsets still refer to the piece.
    auto token = vocab_.token(s.id);
    out.push_back({s.id, token ? std::string(*token) : std::string(), {start, start + s.len}});
  });
}

// Takes the same steps as tokenize but builds no strings. A change to one has to be made in the
// other, or their ids and offsets will differ.
void BpeModel::tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const {
  if (piece.empty()) return;
  if (options_.ignore_merges) {
    if (auto id = vocab_.id(piece)) {
      out.push_back({*id, {0, piece.size()}});
      return;
    }
  }
  for_each_symbol(piece, [&](const Symbol& s, std::size_t start) { out.push_back({s.id, {start, start + s.len}}); });
}

}  // namespace tavrin::tok
