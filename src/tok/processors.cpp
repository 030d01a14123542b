/*
 * Reads post-processors from JSON and applies them, adding special tokens around already tokenized
 * sequences. The from_json() factories check the configuration and build the object;
 * process_encodings() then rewrites the caller's vector of encodings in place. BertProcessing
 * keeps one encoding per sequence, TemplateProcessing replaces the vector with one encoding per
 * template piece, and SequenceProcessor runs its parts in order on the same vector. added_tokens()
 * and single_layout() describe the additions without processing any text.
 */
#include "src/tok/processors.h"

#include <nlohmann/json.hpp>

#include "src/tok/json_util.h"

namespace tavrin::tok {

namespace {
using Json = nlohmann::json;
}

PostProcessorPtr BertProcessing::from_json(const Json& j) {
  const std::string what = "post_processor BertProcessing";
  json::check_keys(j, what, {"type", "sep", "cls"});
  // Both fields are required. The size is tested before the elements are read, so a short array
  // ends in the error message.
  auto pair = [&](const char* key) {
    const Json& v = json::require(j, what, key);
    if (!v.is_array() || v.size() != 2 || !v[0].is_string()) {
      json::fail(what, std::string("field '") + key + "' must be [token, id]");
    }
    return std::make_pair(v[0].get<std::string>(), json::as_id(v[1], what, key));
  };
  auto [sep, sep_id] = pair("sep");
  auto [cls, cls_id] = pair("cls");
  return std::make_unique<BertProcessing>(sep, sep_id, cls, cls_id);
}

// Rebuilds e with the added tokens: the first sequence gets cls and sep, a later one only a
// closing sep with type id 1. With 5 tokens each, the first grows to 7 and the second to 6, which
// matches the 3 of added_tokens(true). Token strings are moved out of e, so e is not usable again
// until the last line replaces it.
void BertProcessing::wrap(Encoding& e, bool first) const {
  Encoding out;
  out.reserve(e.size() + 2);
  if (first) out.push(cls_id_, 0, cls_, {0, 0}, 1, 1, std::nullopt);
  for (std::size_t i = 0; i < e.size(); ++i) {
    out.push(e.ids[i], e.type_ids[i], std::move(e.tokens[i]), e.offsets[i], 0, 1, e.words[i]);
  }
  out.push(sep_id_, first ? 0 : 1, sep_, {0, 0}, 1, 1, std::nullopt);
  out.overflowing = std::move(e.overflowing);
  e = std::move(out);
}

void BertProcessing::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
  if (!add_special_tokens) return;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    for (auto& o : encodings[i].overflowing) wrap(o, i == 0);
    wrap(encodings[i], i == 0);
  }
}

std::optional<SingleLayout> BertProcessing::single_layout() const {
  SingleLayout l;
  l.before.push_back({cls_id_, 0, cls_});
  l.after.push_back({sep_id_, 0, sep_});
  return l;
}

namespace {

// Accepts two spellings of a template piece. The short form splits at the last colon: "$B:1" gives
// sequence B with type id 1, while "[SEP]" has no colon, keeps type id 0 and becomes a special
// token name. Here "$" alone means A and lower case is allowed, whereas the object form takes only
// "A" or "B".
TemplateProcessing::Piece parse_piece(const Json& v, const std::string& what) {
  TemplateProcessing::Piece p{false, false, {}, 0};
  if (v.is_string()) {
    // Short form: "$A", "$B:1", "[SEP]:0".
    std::string s = v.get<std::string>();
    std::string name = s;
    auto colon = s.rfind(':');
    if (colon != std::string::npos) {
      name = s.substr(0, colon);
      try {
        p.type_id = static_cast<std::uint32_t>(std::stoul(s.substr(colon + 1)));
      } catch (const std::exception&) {
        json::fail(what, "bad template piece '" + s + "'");
      }
    }
    if (!name.empty() && name[0] == '$') {
      p.is_sequence = true;
      const std::string id = name.substr(1);
      if (id == "B" || id == "b") {
        p.second = true;
      } else if (!(id.empty() || id == "A" || id == "a")) {
        json::fail(what, "bad template piece '" + s + "'");
      }
    } else {
      p.special = name;
    }
    return p;
  }
  if (!v.is_object() || v.size() != 1)
    json::fail(what, "template pieces must be {\"Sequence\": ...} or {\"SpecialToken\": ...}");
  const std::string kind = v.begin().key();
  const Json& body = v.begin().value();
  json::check_keys(body, what, {"id", "type_id"});
  p.type_id = static_cast<std::uint32_t>(json::as_id(json::require(body, what, "type_id"), what, "type_id"));
  const std::string id = json::get_string(body, what, "id");
  if (kind == "Sequence") {
    p.is_sequence = true;
    if (id == "B") {
      p.second = true;
    } else if (id != "A") {
      json::fail(what, "unknown sequence '" + id + "'");
    }
  } else if (kind == "SpecialToken") {
    p.special = id;
  } else {
    json::fail(what, "unsupported template piece '" + kind + "'");
  }
  return p;
}

}  // namespace

PostProcessorPtr TemplateProcessing::from_json(const Json& j) {
  const std::string what = "post_processor TemplateProcessing";
  json::check_keys(j, what, {"type", "single", "pair", "special_tokens"});
  auto t = std::make_unique<TemplateProcessing>();
  auto read_template = [&](const char* key, std::vector<Piece>& out) {
    const Json& list = json::require(j, what, key);
    if (!list.is_array()) json::fail(what, std::string("field '") + key + "' must be a list");
    for (const auto& v : list) out.push_back(parse_piece(v, what));
  };
  read_template("single", t->single_);
  read_template("pair", t->pair_);
  auto it = j.find("special_tokens");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) json::fail(what, "field 'special_tokens' must be an object");
    for (auto s = it->begin(); s != it->end(); ++s) {
      const Json& body = s.value();
      json::check_keys(body, what, {"id", "ids", "tokens"});
      SpecialToken tok;
      const Json& ids = json::require(body, what, "ids");
      const Json& tokens = json::require(body, what, "tokens");
      if (!ids.is_array() || !tokens.is_array() || ids.size() != tokens.size()) {
        json::fail(what, "special token '" + s.key() + "' needs as many ids as tokens");
      }
      for (const auto& id : ids) tok.ids.push_back(json::as_id(id, what, "ids"));
      for (const auto& token : tokens) {
        if (!token.is_string()) json::fail(what, "special token texts must be strings");
        tok.tokens.push_back(token.get<std::string>());
      }
      // Templates look tokens up under this id, and emplace keeps the first entry when two share
      // it.
      t->specials_.emplace(json::get_string(body, what, "id", s.key()), std::move(tok));
    }
  }
  // After this check specials_.at() finds the token of every piece in both templates, which the
  // other methods count on.
  for (const auto* pieces : {&t->single_, &t->pair_}) {
    for (const auto& p : *pieces) {
      if (!p.is_sequence && !t->specials_.contains(p.special)) {
        json::fail(what, "template uses special token '" + p.special + "' that is not defined");
      }
    }
  }
  return t;
}

// Counts ids, not pieces, since one special token may stand for several: a token with two ids and
// another with one give 3.
std::size_t TemplateProcessing::added_tokens(bool is_pair) const {
  std::size_t n = 0;
  for (const auto& p : is_pair ? pair_ : single_) {
    if (!p.is_sequence) n += specials_.at(p.special).ids.size();
  }
  return n;
}

void TemplateProcessing::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
  if (encodings.empty() || encodings.size() > 2) {
    throw TokenizerError("TemplateProcessing expects one or two sequences");
  }
  const auto& pieces = encodings.size() == 2 ? pair_ : single_;
  // A sequence the template uses once is moved rather than copied.
  std::size_t uses[2] = {0, 0};
  // For a template of A, B, A the counts are 2 and 1, so A is copied both times and B is moved.
  // Moving A at its first use would rob the second.
  for (const auto& p : pieces) {
    if (p.is_sequence) ++uses[p.second ? 1 : 0];
  }
  std::vector<Encoding> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (p.is_sequence) {
      const std::size_t i = p.second ? 1 : 0;
      if (i >= encodings.size()) throw TokenizerError("template names sequence B for a single text");
      Encoding e = uses[i] == 1 ? std::move(encodings[i]) : encodings[i];
      e.type_ids.assign(e.size(), p.type_id);
      // Without special tokens the sequences are still put in template order and given their type
      // ids.
      out.push_back(std::move(e));
    } else if (add_special_tokens) {
      const SpecialToken& s = specials_.at(p.special);
      Encoding e;
      e.reserve(s.ids.size());
      for (std::size_t k = 0; k < s.ids.size(); ++k)
        e.push(s.ids[k], p.type_id, s.tokens[k], {0, 0}, 1, 1, std::nullopt);
      out.push_back(std::move(e));
    }
  }
  encodings = std::move(out);
}

// Tokens met before the sequence go to l.before and later ones to l.after, so cls, A, sep yields
// one entry on each side when both tokens have a single id. A template with B, a repeated A or no
// sequence yields nullopt.
std::optional<SingleLayout> TemplateProcessing::single_layout() const {
  // Only a template that uses the text once: a repeated text multiplies windows.
  SingleLayout l;
  std::size_t sequences = 0;
  for (const auto& p : single_) {
    if (p.is_sequence) {
      if (p.second || ++sequences > 1) return std::nullopt;
      l.type_id = p.type_id;
      continue;
    }
    auto& side = sequences == 0 ? l.before : l.after;
    const SpecialToken& special = specials_.at(p.special);
    for (std::size_t k = 0; k < special.ids.size(); ++k) side.push_back({special.ids[k], p.type_id, special.tokens[k]});
  }
  if (sequences != 1) return std::nullopt;
  return l;
}

std::size_t SequenceProcessor::added_tokens(bool is_pair) const {
  std::size_t n = 0;
  for (const auto& p : parts_) n += p->added_tokens(is_pair);
  return n;
}

// Order matters: each part works on what the part before it left in the vector.
void SequenceProcessor::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
  for (const auto& p : parts_) p->process_encodings(encodings, add_special_tokens);
}

std::optional<SingleLayout> SequenceProcessor::single_layout() const {
  // Layouts of several parts are not combined, so only a lone part can answer; an empty list also
  // gives nullopt.
  if (parts_.size() == 1) return parts_[0]->single_layout();
  return std::nullopt;
}

}  // namespace tavrin::tok
