/*
 * Scores a list of texts against one query with a cross-encoder and replies with the texts ranked
 * by score. A request passes from parse_request to the RerankJob constructor, which tokenizes the
 * pairs into model windows and refuses what is too long; step then stores one score per window,
 * and answer reduces them to one score per text, ranks them and writes the JSON. Two request
 * shapes share this path and differ in field names, options and reply layout. Windows, their
 * owners and their scores are parallel lists that must stay in the same order.
 */
#include "src/rerank/rerank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/engine/engine.h"
#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/random_id.h"
#include "src/tok/error.h"
#include "src/tok/tokenize.h"
#include "src/tok/unicode.h"

namespace tavrin::rerank {

namespace {

using Json = nlohmann::json;

ApiError invalid(std::string message, std::optional<std::string> param, std::string code = "invalid_value") {
  return ApiError(400, std::move(message), std::move(param), std::move(code));
}

// An explicit null counts as absent, so {"top_n": null} behaves like a request without top_n. The
// pointer refers into `object` and is valid only while that value lives unchanged.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// `out` is written only when the field is present and valid, so the default in the request struct
// survives an absent field.
std::optional<ApiError> read_bool(const Json& j, const char* name, bool& out) {
  if (const Json* value = member(j, name)) {
    if (!value->is_boolean()) return invalid(std::string("'") + name + "' must be true or false", name, "invalid_type");
    out = value->get<bool>();
  }
  return std::nullopt;
}

std::optional<ApiError> read_count(const Json& j, const char* name, std::optional<std::size_t>& out) {
  if (const Json* value = member(j, name)) {
    // Numbers written with a fraction, such as 3.0, are not integers here and are refused. An
    // unsigned value too large for int64 turns negative in the conversion (2^64 - 1 becomes -1)
    // and is refused by the same comparison.
    if (!value->is_number_integer() || value->get<std::int64_t>() <= 0) {
      return invalid(std::string("'") + name + "' must be a positive integer", name);
    }
    out = value->get<std::size_t>();
  }
  return std::nullopt;
}

// The texts: strings, or (cohere shape) {"text": ...} objects.
std::optional<ApiError> read_texts(const Json* list, const char* name, bool objects, std::vector<std::string>& out) {
  const std::string kinds = objects ? "strings or {\"text\": ...} objects" : "strings";
  if (list == nullptr) {
    return invalid(std::string("'") + name + "' is required: an array of " + kinds, name, "missing_required_parameter");
  }
  if (!list->is_array()) {
    return invalid(std::string("'") + name + "' is a " + list->type_name() + "; expected an array of " + kinds, name,
                   "invalid_type");
  }
  // Checked before anything is reserved or copied, so an oversized list costs no further work. An
  // empty list passes and is answered in prepare without a run.
  if (list->size() > kMaxTexts) {
    return ApiError(413,
                    std::string("'") + name + "' holds " + std::to_string(list->size()) + " texts; at most " +
                        std::to_string(kMaxTexts) + " are accepted per request",
                    name, "too_many_inputs");
  }
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    const std::string where = std::string(name) + "[" + std::to_string(i) + "]";
    const Json* text = &item;
    // Only the object form is unwrapped here. A plain string, or an object where objects are not
    // allowed, goes on to the string check below, which names the type it found.
    if (objects && item.is_object()) {
      text = member(item, "text");
      if (text == nullptr) return invalid(where + " has no \"text\" member", name, "missing_required_parameter");
    }
    if (!text->is_string()) {
      return invalid(where + " is a " + text->type_name() + "; expected " +
                         (objects ? "a string or {\"text\": ...}" : "a string"),
                     name, "invalid_type");
    }
    if (text->get_ref<const std::string&>().empty()) return invalid(where + " is an empty string", name);
    out.push_back(text->get<std::string>());
  }
  return std::nullopt;
}

// Maps a raw score to the range 0 to 1: 0 becomes 0.5 and 2 about 0.88. For a very negative x the
// exponential overflows to infinity and the result is 0.
float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

std::variant<RerankRequest, ApiError> parse_request(Shape shape, std::optional<std::string_view> content_type,
                                                    std::string_view body, bool body_too_large) {
  auto object = pipelines::read_json_object(content_type, body, body_too_large);
  if (auto* error = std::get_if<ApiError>(&object)) return std::move(*error);
  const Json& j = std::get<Json>(object);

  // Fields are checked one after another and the first failure is returned, so the order of these
  // blocks decides which error a request with several mistakes gets.
  RerankRequest request;
  const Json* query = member(j, "query");
  if (query == nullptr) return invalid("'query' is required: a string", "query", "missing_required_parameter");
  if (!query->is_string()) return invalid("'query' must be a string", "query", "invalid_type");
  request.query = query->get<std::string>();
  if (request.query.empty()) return invalid("'query' is an empty string", "query");

  const bool cohere = shape == Shape::Cohere;
  const char* list = cohere ? "documents" : "texts";
  if (auto error = read_texts(member(j, list), list, cohere, request.texts)) return std::move(*error);
  if (auto error = read_count(j, "top_n", request.top_n)) return std::move(*error);
  if (auto error = read_bool(j, cohere ? "return_documents" : "return_text", request.return_texts)) {
    return std::move(*error);
  }
  // The options differ by shape: max_tokens_per_doc is read only for Cohere; truncate, raw_scores
  // and truncation_direction only for the other. Sent with the wrong shape they are ignored.
  // "model" is checked for its type but not stored. In the else-if chain the conditions do the
  // reading themselves, so the direction is reached only after both booleans were read without
  // error.
  if (cohere) {
    if (const Json* model = member(j, "model"); model != nullptr && !model->is_string()) {
      return invalid("'model' must be a string", "model", "invalid_type");
    }
    if (auto error = read_count(j, "max_tokens_per_doc", request.max_tokens_per_doc)) return std::move(*error);
  } else if (auto error = read_bool(j, "truncate", request.truncate)) {
    return std::move(*error);
  } else if (auto raw = read_bool(j, "raw_scores", request.raw_scores)) {
    return std::move(*raw);
  } else if (const Json* direction = member(j, "truncation_direction")) {
    // The Hub's embedding server spells them "Left" and "Right".
    const std::string name = direction->is_string() ? direction->get<std::string>() : "";
    if (name == "Left" || name == "left") {
      request.direction = tok::Direction::Left;
    } else if (name == "Right" || name == "right") {
      request.direction = tok::Direction::Right;
    } else {
      return invalid("'truncation_direction' must be \"Left\" or \"Right\"", "truncation_direction");
    }
  }
  // Comparing a JSON value with a string is false for other types, so a number or a boolean here
  // ends in the same error as an unknown name.
  if (const Json* mode = member(j, "long_documents")) {
    if (*mode == "best_window") {
      request.best_window = true;
    } else if (*mode != "first_window") {
      return invalid("'long_documents' must be \"first_window\" or \"best_window\"", "long_documents");
    }
  }
  // Looks at the request's direction alone; a tokenizer that itself cuts on the left is not
  // considered here.
  if (request.best_window && request.direction == tok::Direction::Left) {
    return invalid(
        "'truncation_direction' \"Left\" scores the end of each text and \"long_documents\": \"best_window\" "
        "every window of it; send one of them",
        "truncation_direction");
  }
  // Can only occur in the Cohere shape, the one that reads max_tokens_per_doc, just as the
  // conflict above can only occur in the other shape.
  if (request.best_window && request.max_tokens_per_doc) {
    return invalid(
        "'max_tokens_per_doc' cuts each document to its first tokens, and \"long_documents\": "
        "\"best_window\" scores every window of it; send one of them",
        "max_tokens_per_doc");
  }
  return request;
}

namespace {

// Where a pair is cut: the request's end, else the tokenizer's.
tok::Direction cut_from(const tok::Tokenizer& tokenizer, std::optional<tok::Direction> asked) {
  if (asked) return *asked;
  return tokenizer.truncation() ? tokenizer.truncation()->direction : tok::Direction::Right;
}

// The first `n` tokens of `e`, or its last with Left.
void keep(tok::Encoding& e, std::size_t n, tok::Direction direction) {
  // Truncating can leave the cut-off part behind as overflow pieces; they are dropped because the
  // callers want one piece per side.
  e.truncate(n, 0, direction);
  e.overflowing.clear();
}

}  // namespace

// Encodes the query once, for reuse with each text. The result holds two different things: `head`,
// the tokens that can still end up in a window, and `tokens`, the count for the query as a whole.
// The length check and the cut need the full count, so the two must not be mixed up when the query
// is longer than a window.
Query encode_query(std::string_view query, const tok::Tokenizer& tokenizer, std::optional<tok::Direction> direction) {
  if (!tok::unicode::is_valid_utf8(query)) throw tok::TokenizerError("the text is not valid UTF-8");
  const auto room = tok::pair_room(tokenizer);
  const auto& truncation = tokenizer.truncation();
  // Keeping the last tokens means they must all be read first, so a cut from the left switches off
  // the early limit on what is stored.
  const bool from_end = truncation && cut_from(tokenizer, direction) == tok::Direction::Left;
  Query q;
  q.head = tokenizer.encode_head(query, 0, tok::OffsetUnit::Bytes,
                                 room && !from_end ? *room : std::numeric_limits<std::size_t>::max(),
                                 std::numeric_limits<std::size_t>::max() - 1, q.tokens);
  // With a left cut the head arrives whole and is reduced to its last tokens here. q.tokens is not
  // touched and still counts the full query.
  if (room && q.head.size() > *room) keep(q.head, *room, cut_from(tokenizer, direction));
  return q;
}

// Builds the one window that is scored for a query and text, or returns a 413 error when the pair
// is too long and truncation was not asked for. `query` must come from encode_query with the same
// tokenizer and direction; otherwise its head may lack the very tokens this cut wants to keep.
std::variant<tok::Encoding, ApiError> pair_window(const Query& query, std::string_view text,
                                                  const tok::Tokenizer& tokenizer, bool truncate,
                                                  std::optional<std::size_t> max_text_tokens, const std::string& name,
                                                  std::optional<tok::Direction> direction) {
  if (!tok::unicode::is_valid_utf8(text)) throw tok::TokenizerError("the text is not valid UTF-8");
  const auto& truncation = tokenizer.truncation();
  const std::size_t added = tokenizer.added_tokens(true);
  const std::optional<std::size_t> room = tok::pair_room(tokenizer);
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  // Refuses only if the request did not allow truncation and the tokenizer has a limit larger than
  // its special tokens. With a limit of 512, 10 query tokens and 3 special ones, a text of 499
  // tokens makes 512 and passes, while 500 makes 513 and is refused.
  const auto too_long = [&](std::size_t text_tokens) -> std::optional<ApiError> {
    const std::size_t tokens = query.tokens + text_tokens + added;
    if (truncate || !truncation || truncation->max_length <= added || tokens <= truncation->max_length) {
      return std::nullopt;
    }
    return ApiError(413,
                    "the query and " + name + " make " + std::to_string(tokens) + " tokens (" +
                        std::to_string(query.tokens) + " + " + std::to_string(text_tokens) + " + " +
                        std::to_string(added) + " special); the model takes at most " +
                        std::to_string(truncation->max_length) +
                        " per pair. Shorten it, or send \"truncate\": true to score its first window",
                    name, "context_length_exceeded");
  };
  if (truncation && direction && *direction != truncation->direction) {
    // Cut from the other end than the tokenizer would: the whole text is read, since its
    // last tokens may be the ones kept.
    std::size_t counted = 0;
    tok::Encoding second = tokenizer.encode_head(text, 1, tok::OffsetUnit::Bytes, kAll, kAll - 1, counted);
    // The per-document cap always takes the first tokens, whatever the direction, and comes before
    // both the length check and the final cut. For a text of 100 tokens with a cap of 40 and a
    // left cut to 20, tokens 1 to 40 are kept here and 21 to 40 in the end.
    if (max_text_tokens) keep(second, *max_text_tokens, tok::Direction::Right);
    if (auto refused = too_long(second.size())) return std::move(*refused);
    const tok::PairCut cut = tok::pair_cut(query.tokens, second.size(), truncation, added);
    // A copy, since the same query is paired with the request's other texts and must stay uncut
    // for them.
    tok::Encoding first = query.head;
    keep(first, cut.first, *direction);
    keep(second, cut.second, *direction);
    // Both sides fit: the tokenizer's truncation has nothing left to cut.
    tok::Encoding window = tokenizer.post_process(std::move(first), std::move(second), true);
    window.overflowing.clear();
    return window;
  }
  // The window holds the text's first tokens, or, cut on the left, the last of those
  // that max_tokens_per_doc keeps.
  const bool from_end = truncation && truncation->direction == tok::Direction::Left;
  // From here on `keep` is a number that hides the function of the same name. It is how many of
  // the text's tokens are stored, while `limit` below is how far the text is read and counted;
  // they are separate because an error message needs the full count although few tokens are kept.
  std::size_t keep = room && !from_end ? *room : kAll;
  if (max_text_tokens) keep = std::min(keep, *max_text_tokens);
  // Where the first window is scored whatever the length and holds the text's first
  // tokens, the text is read only until it is longer than the query and than a window:
  // the cut does not change past that.
  const std::size_t query_tokens = query.tokens;
  std::size_t limit = kAll - 1;
  // With 10 query tokens and room for 509, reading stops at 510: enough to know the text exceeds
  // the window and is the longer side. Without `truncate` this shortcut is not taken, because the
  // refusal reports the exact number of tokens.
  if (truncate && room && !from_end) limit = std::max(query_tokens, *room) + 1;
  if (max_text_tokens) limit = std::min(limit, *max_text_tokens);
  std::size_t counted = 0;
  tok::Encoding second = tokenizer.encode_head(text, 1, tok::OffsetUnit::Bytes, keep, limit, counted);
  // The cap applies to the count as well, so a capped document is judged by the part that is
  // scored: a count of 700 with a cap of 100 enters the check and the cut as 100.
  const std::size_t text_tokens = max_text_tokens ? std::min(counted, *max_text_tokens) : counted;

  if (auto refused = too_long(text_tokens)) return std::move(*refused);
  // Only the first window is scored: it is built alone, from the heads of both sides.
  return tok::first_pair_window(query.head, std::move(second),
                                tok::pair_cut(query_tokens, text_tokens, truncation, added), tokenizer);
}

// Returns positions into `scores`, best first. For 0.2, 0.9, 0.9, NaN the order is 1, 2, 0, 3: the
// stable sort leaves equal scores in request order. With top_n 2 it is 1, 2; a top_n beyond the
// list changes nothing.
std::vector<std::size_t> ranking(const std::vector<float>& scores, std::optional<std::size_t> top_n) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN (a model that gave one) sorts last rather than breaking the order.
  const auto key = [&](std::size_t i) { return std::isnan(scores[i]) ? -INFINITY : scores[i]; };
  // The comparison goes through `key` because std::sort-style algorithms need a consistent
  // ordering, and comparing NaN directly would break that requirement.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  if (top_n && *top_n < order.size()) order.resize(*top_n);
  return order;
}

namespace {

// Starts with a comma, so it may only follow another member of the same object.
void append_span(std::string& body, const Span& span) {
  body += ",\"window\":{\"end\":";
  pipelines::append_u64(body, span.end);
  body += ",\"start\":";
  pipelines::append_u64(body, span.start);
  body += '}';
}

// Characters of `text` before byte `offset`.
std::size_t characters_before(std::string_view text, std::size_t offset) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    // In UTF-8 the bytes after the first one of a character have the form 10xxxxxx and are not
    // counted. In "aéb" the é takes two bytes, so byte offset 3 gives 2 characters.
    count += (static_cast<unsigned char>(text[i]) & 0xC0u) != 0x80u ? 1 : 0;
  }
  return count;
}

}  // namespace

// `order` selects and sorts, while scores, texts and spans stay in request order and are looked up
// through it. The "index" written is therefore the text's position in the request. A null `texts`
// or `spans` leaves that member out.
std::string rerank_json(const std::vector<std::size_t>& order, const std::vector<float>& scores,
                        const std::vector<std::string>* texts, const std::vector<Span>* spans) {
  std::string body = "[";
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0) body += ',';
    body += "{\"index\":";
    pipelines::append_u64(body, order[k]);
    body += ",\"score\":";
    pipelines::append_float(body, scores[order[k]]);
    if (texts != nullptr) {
      body += ",\"text\":";
      pipelines::append_json_string(body, (*texts)[order[k]]);
    }
    if (spans != nullptr) append_span(body, (*spans)[order[k]]);
    body += '}';
  }
  body += ']';
  return body;
}

// The lookup through `order` works as in rerank_json; the score is named differently and the text
// sits inside a "document" object. The billed units are a constant, independent of how many texts
// were scored.
std::string cohere_json(std::string_view id, const std::vector<std::size_t>& order, const std::vector<float>& scores,
                        const std::vector<std::string>* texts, const std::vector<Span>* spans) {
  std::string body = "{\"id\":";
  pipelines::append_json_string(body, id);
  body += ",\"results\":[";
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0) body += ',';
    body += "{\"index\":";
    pipelines::append_u64(body, order[k]);
    body += ",\"relevance_score\":";
    pipelines::append_float(body, scores[order[k]]);
    if (texts != nullptr) {
      body += ",\"document\":{\"text\":";
      pipelines::append_json_string(body, (*texts)[order[k]]);
      body += '}';
    }
    if (spans != nullptr) append_span(body, (*spans)[order[k]]);
    body += '}';
  }
  body += "],\"meta\":{\"billed_units\":{\"search_units\":1}}}";
  return body;
}

// Cuts a pair into as many windows as the text needs and records which part of the text each one
// covers. Both lists in the result run in parallel, one span per window.
PairWindows all_pair_windows(std::string_view query, std::string_view text, const tok::Tokenizer& tokenizer) {
  if (!tok::unicode::is_valid_utf8(query) || !tok::unicode::is_valid_utf8(text)) {
    throw tok::TokenizerError("the text is not valid UTF-8");
  }
  // This encoding serves only to learn whether the query yields any tokens. If it yields none, the
  // first run of ordinary tokens in a window already belongs to the text.
  const bool query_has_tokens = tokenizer.encode_sequence(query, 0, tok::OffsetUnit::Bytes).size() > 0;
  PairWindows out;
  out.windows = tok::tokenize_pair_long(query, text, tokenizer, {}).encodings;
  out.spans.reserve(out.windows.size());
  for (const auto& window : out.windows) {
    // The text's tokens are the second run of ordinary tokens ([CLS] query [SEP] text [SEP]),
    // or the only one when the query gives no tokens.
    std::size_t run = 0;
    const std::size_t wanted = query_has_tokens ? 2 : 1;
    std::optional<Span> bytes;
    bool in_run = false;
    for (std::size_t t = 0; t < window.size(); ++t) {
      const bool ordinary = window.special_tokens_mask[t] == 0;
      // A run begins where an ordinary token follows a special one or the window's start. For
      // [CLS] q [SEP] a b [SEP] the counter becomes 1 at q and 2 at a, so the span reaches from
      // the start of a to the end of b.
      if (ordinary && !in_run) ++run;
      in_run = ordinary;
      if (!ordinary || run != wanted) continue;
      if (!bytes) bytes = Span{window.offsets[t].first, window.offsets[t].second};
      bytes->end = std::max(bytes->end, window.offsets[t].second);
    }
    if (!bytes) bytes = Span{};
    // Token offsets are used as byte positions, but the reply reports characters, so both ends are
    // converted. The end is exclusive: it counts the characters before the byte after the last
    // token.
    out.spans.push_back({characters_before(text, bytes->start), characters_before(text, bytes->end)});
  }
  return out;
}

namespace {

// One request's pairs as a job: every 4xx is decided while it is made; the
// short windows share padded runs by their own rule, longer ones run alone.
class RerankJob : public pipelines::Job {
 public:
  // Does all the tokenizing and checking up front and reports a refusal by throwing ApiError, so a
  // job that exists has passed these checks. The texts are taken in request order, and the first
  // one that fails decides the error.
  RerankJob(Shape shape, RerankRequest request, const std::vector<std::string>& input_names,
            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& guarded)
      : Job(guarded), shape_(shape), request_(std::move(request)) {
    errors = ApiError::Body::OpenAI;
    own_runs = pipelines::OwnRuns{std::numeric_limits<std::size_t>::max(), kMaxRunTokens, "a pair"};
    const char* list = shape == Shape::Cohere ? "documents" : "texts";
    try {
      Query query;
      // The query has its own inner try so that its failure is reported as 'query'. This also runs
      // for best_window, which does not use the result but would otherwise blame the first text
      // for a bad query.
      try {
        query = encode_query(request_.query, tokenizer, request_.direction);
      } catch (const tok::TokenizerError& e) {
        throw ApiError(422, std::string("'query' cannot be tokenized: ") + e.what(), "query", "unprocessable_input");
      }
      windows.reserve(request_.texts.size());
      std::uint64_t tokens = 0;
      // Keeps a running total over the whole request and counts only positions with a nonzero
      // attention mask. Checking after each window stops an oversized request before the remaining
      // texts are tokenized.
      const auto count = [&](const tok::Encoding& encoding, const std::string& name) {
        for (std::uint32_t m : encoding.attention_mask) tokens += m != 0 ? 1 : 0;
        if (tokens > kMaxRequestTokens) {
          throw ApiError(413,
                         "the pairs up to " + name + " already hold " + std::to_string(tokens) + " tokens; at most " +
                             std::to_string(kMaxRequestTokens) +
                             " are accepted per request. Send fewer or shorter texts",
                         list, "too_many_tokens");
        }
      };
      for (std::size_t i = 0; i < request_.texts.size(); ++i) {
        const std::string name = std::string(list) + "[" + std::to_string(i) + "]";
        // Here one text can add several windows. windows, owner_ and window_spans_ must grow
        // together, since answer uses the same index for the window's score, its text and its
        // span.
        if (request_.best_window) {
          PairWindows pair;
          try {
            pair = all_pair_windows(request_.query, request_.texts[i], tokenizer);
          } catch (const tok::TokenizerError& e) {
            throw ApiError(422, name + " cannot be tokenized: " + e.what(), list, "unprocessable_input");
          } catch (const tok::TooManyWindows& e) {
            throw ApiError(413, name + ": " + e.what(), list, "context_length_exceeded");
          }
          for (std::size_t w = 0; w < pair.windows.size(); ++w) {
            count(pair.windows[w], name);
            windows.push_back(tok::get_dyninputs(pair.windows[w], input_names));
            owner_.push_back(i);
            window_spans_.push_back(pair.spans[w]);
          }
          continue;
        }
        std::variant<tok::Encoding, ApiError> window;
        try {
          window = pair_window(query, request_.texts[i], tokenizer, request_.truncate, request_.max_tokens_per_doc,
                               name, request_.direction);
        } catch (const tok::TokenizerError& e) {
          throw ApiError(422, name + " cannot be tokenized: " + e.what(), list, "unprocessable_input");
        }
        if (auto* error = std::get_if<ApiError>(&window)) {
          // pair_window sets the parameter to the single item, such as "documents[2]"; the reply
          // names the list instead. The message keeps the position.
          error->param = list;
          throw std::move(*error);
        }
        auto& encoding = std::get<tok::Encoding>(window);
        count(encoding, name);
        windows.push_back(tok::get_dyninputs(encoding, input_names));
        // No span is stored on this path; answer reads window_spans_ only for best_window.
        owner_.push_back(i);
      }
    } catch (const tok::TooManyWindows& e) {
      throw ApiError(413, e.what(), list, "context_length_exceeded");
    }
    pad_values = pipelines::pad_values_for(input_names, tokenizer.padding() ? tokenizer.padding()->pad_id : 0);
    // Sized once the number of windows is final, so that step can write by index.
    window_scores_.resize(windows.size());
  }

  // Multiplies the axes after the first to get the values per pair: shapes [1] and [1, 1] give 1,
  // while [1, 2] gives 2, as from a two-class model, and is refused. The check comes before the
  // value is read.
  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    std::size_t values = 1;
    for (std::size_t axis = 1; axis < output.ndim(); ++axis) values *= output.shape()[axis];
    if (values != 1) {
      throw ApiError(500,
                     "the model gives " + std::to_string(values) +
                         " values per pair; reranking needs a cross-encoder with one score",
                     std::nullopt, "unsupported_model");
    }
    // The logistic keeps the order, so the best window is the same either way.
    window_scores_[k] = request_.raw_scores ? output.data()[0] : logistic(output.data()[0]);
  }

  // Reduces window scores to text scores. With owners 0, 0, 1 and scores 0.3, 0.8, 0.5, text 0
  // gets 0.8 and the span of its second window, and text 1 gets 0.5. top_n is applied after this,
  // so it counts texts and not windows.
  pipelines::Reply answer(std::uint64_t) override {
    // Each text's score is its best window's (the first of equal ones); NaN never wins.
    std::vector<float> scores(request_.texts.size(), -INFINITY);
    std::vector<Span> spans(request_.best_window ? request_.texts.size() : 0);
    std::vector<bool> seen(request_.texts.size(), false);
    for (std::size_t k = 0; k < window_scores_.size(); ++k) {
      const std::size_t i = owner_[k];
      // `seen` lets a text's first window in whatever its score, even NaN; a later window then
      // replaces a NaN. The strict comparison keeps the earlier of two equal windows.
      if (!seen[i] || window_scores_[k] > scores[i] || std::isnan(scores[i])) {
        scores[i] = window_scores_[k];
        if (request_.best_window) spans[i] = window_spans_[k];
      }
      seen[i] = true;
    }
    const auto order = ranking(scores, request_.top_n);
    const auto* texts = request_.return_texts ? &request_.texts : nullptr;
    const auto* winners = request_.best_window ? &spans : nullptr;
    return pipelines::json_reply(shape_ == Shape::Cohere
                                     ? cohere_json(pipelines::random_id(), order, scores, texts, winners)
                                     : rerank_json(order, scores, texts, winners));
  }

 private:
  Shape shape_;
  RerankRequest request_;
  // Indexed like `windows`; step fills entry k, so the result does not depend on the order in
  // which the windows are run.
  std::vector<float> window_scores_;
  std::vector<std::size_t> owner_;  // the text of each window
  std::vector<Span> window_spans_;  // best_window only
};

}  // namespace

// Returns either a finished reply without a job, or a job still to be run. Parse errors and an
// empty list of texts take the first way and never involve the model.
pipelines::Prepared prepare(Shape shape, std::optional<std::string_view> content_type, std::string_view body,
                            bool body_too_large, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  auto parsed = parse_request(shape, content_type, body, body_too_large);
  if (auto* error = std::get_if<ApiError>(&parsed)) return {error->reply(), nullptr};
  auto prepared = pipelines::prepare_guarded(
      [&] {
        // Moves the request out of `parsed`, so this function may be called only once and `parsed`
        // must not be read afterwards.
        return pipelines::Prepared{std::nullopt,
                                   std::make_unique<RerankJob>(shape, std::move(std::get<RerankRequest>(parsed)),
                                                               input_names, tokenizer, session)};
      },
      ApiError::Body::OpenAI);
  // No texts: nothing to run, and no reason to wait for the session.
  if (prepared.job && prepared.job->windows.empty()) return {prepared.job->answer(0), nullptr};
  return prepared;
}

// Takes a request from body to reply in one call, through the same prepare as the routes, so both
// give the same refusals.
pipelines::Reply rerank(Shape shape, std::optional<std::string_view> content_type, std::string_view body,
                        bool body_too_large, const std::vector<std::string>& input_names,
                        const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  return engine::complete(prepare(shape, content_type, body, body_too_large, input_names, tokenizer, session));
}

namespace {

// With the shape as a template argument, each instance is a plain function whose address can be
// put in the route table, with no state to carry along.
template <Shape S>
pipelines::Prepared prepare_route(const pipelines::RouteRequest& request, const AppState& state) {
  return prepare(S, request.content_type, request.body, request.body_too_large, state.input_names, *state.tokenizer,
                 state.session());
}

}  // namespace

std::vector<pipelines::PipelineRoute> routes() {
  // The two versioned paths share one handler and one name, so they accept the same fields and
  // give the same reply layout.
  return {pipelines::client_route("/rerank", "post_rerank", &prepare_route<Shape::Tavrin>),
          pipelines::client_route("/v1/rerank", "post_cohere_rerank", &prepare_route<Shape::Cohere>),
          pipelines::client_route("/v2/rerank", "post_cohere_rerank", &prepare_route<Shape::Cohere>)};
}

}  // namespace tavrin::rerank
