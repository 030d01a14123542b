/*
 * Answers two JSON requests with the served model's tokenizer: one turns text into tokens, the
 * other turns token ids back into text. Each handler takes the raw body through read_json_object,
 * checks the fields one by one and returns at the first error as a finished reply, so later fields
 * go unchecked. Only then does it call the tokenizer, and it writes the answer as a string by hand
 * instead of building a JSON tree. The handlers keep no state between calls; routes() binds them
 * to their paths and to the tokenizer held in AppState.
 */
#include "src/tokenizeroute/tokenizeroute.h"

#include <exception>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/tok/error.h"

namespace tavrin::tokenizeroute {

namespace {

using Json = nlohmann::json;
using pipelines::ApiError;

// Errors with status 400 are built here; the 413, 422 and 500 replies construct ApiError directly.
ApiError invalid(std::string message, std::optional<std::string> param, std::string code = "invalid_value") {
  return ApiError(400, std::move(message), std::move(param), std::move(code));
}

// An explicit null counts as absent, so {"text":null,"texts":["a"]} is a valid request. The
// pointer refers into the object and lives only as long as it does.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Leaves out untouched when the field is absent or null, so the caller's initial value is the
// default. A returned error means the value was not a boolean.
std::optional<ApiError> read_flag(const Json& j, const char* name, bool& out) {
  if (const Json* value = member(j, name)) {
    if (!value->is_boolean()) return invalid(std::string("'") + name + "' must be true or false", name, "invalid_type");
    out = value->get<bool>();
  }
  return std::nullopt;
}

// Appends token i of one window. The caller's first flag is shared by all windows of a text, so
// that a comma separates tokens across window borders and skipped padding leaves no stray comma.
// The ids must reach index i; the other arrays may be shorter and then give an empty text, false
// or 0.
void append_token(std::string& out, const tok::Encoding& e, std::size_t i, bool& first) {
  if (e.attention_mask.size() > i && e.attention_mask[i] == 0) return;  // padding
  if (!first) out += ',';
  first = false;
  out += "{\"id\":";
  pipelines::append_u64(out, e.ids[i]);
  out += ",\"text\":";
  pipelines::append_json_string(out, i < e.tokens.size() ? std::string_view(e.tokens[i]) : std::string_view());
  out += ",\"special\":";
  out += i < e.special_tokens_mask.size() && e.special_tokens_mask[i] != 0 ? "true" : "false";
  out += ",\"start\":";
  pipelines::append_u64(out, i < e.offsets.size() ? e.offsets[i].first : 0);
  out += ",\"stop\":";
  pipelines::append_u64(out, i < e.offsets.size() ? e.offsets[i].second : 0);
  out += '}';
}

}  // namespace

// The window count is passed in because it need not be overflowing.size() + 1; tokenize() works it
// out.
std::string tokens_json(const tok::Encoding& encoding, std::size_t windows) {
  std::string out = "{\"tokens\":[";
  bool first = true;
  for (std::size_t i = 0; i < encoding.size(); ++i) append_token(out, encoding, i, first);
  for (const auto& window : encoding.overflowing) {
    for (std::size_t i = 0; i < window.size(); ++i) append_token(out, window, i, first);
  }
  out += "],\"windows\":";
  pipelines::append_u64(out, windows);
  out += '}';
  return out;
}

pipelines::Reply tokenize(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                          const tok::Tokenizer& tokenizer) {
  auto read = pipelines::read_json_object(content_type, body, body_too_large, /*explain=*/false);
  if (auto* error = std::get_if<ApiError>(&read)) return error->reply();
  // j, and the text and list pointers below, refer into read, which must therefore outlive them.
  const Json& j = std::get<Json>(read);

  std::vector<std::string> texts;
  const Json* text = member(j, "text");
  const Json* list = member(j, "texts");
  // True when both fields are missing or both are given. The null test on text then tells the two
  // cases apart: missing_required_parameter for neither, invalid_value for both.
  if ((text == nullptr) == (list == nullptr)) {
    return invalid("send either 'text' (a string) or 'texts' (an array of strings)", text == nullptr ? "text" : "texts",
                   text == nullptr ? "missing_required_parameter" : "invalid_value")
        .reply();
  }
  if (text != nullptr) {
    if (!text->is_string()) return invalid("'text' must be a string", "text", "invalid_type").reply();
    texts.push_back(text->get<std::string>());
  } else {
    if (!list->is_array()) {
      return invalid("'texts' must be an array of strings", "texts", "invalid_type").reply();
    }
    // The count is checked before any string is copied.
    if (list->size() > kMaxTexts) {
      return ApiError(413,
                      "'texts' holds " + std::to_string(list->size()) + " strings; at most " +
                          std::to_string(kMaxTexts) + " are accepted per request",
                      "texts", "too_many_inputs")
          .reply();
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!(*list)[i].is_string()) {
        return invalid("texts[" + std::to_string(i) + "] is a " + (*list)[i].type_name() + "; expected a string",
                       "texts", "invalid_type")
            .reply();
      }
      texts.push_back((*list)[i].get<std::string>());
    }
  }
  bool special = true;
  if (auto error = read_flag(j, "add_special_tokens", special)) return error->reply();

  std::string out = text != nullptr ? "" : "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    try {
      const tok::Encoding encoding = tokenizer.encode(texts[i], tok::OffsetUnit::Chars, special);
      // With special tokens the encoding itself shows the split: two overflowing windows plus the
      // first make 3. Without them the count comes from encode_windows, which is not passed the
      // flag, so the number does not depend on this encoding.
      const std::size_t windows = special ? encoding.overflowing.size() + 1
                                          : tokenizer.encode_windows(texts[i], tok::OffsetUnit::Chars).size();
      if (i > 0) out += ',';
      out += tokens_json(encoding, windows);
    } catch (const std::exception& e) {
      // One failing text ends the whole request: the answers already gathered in out are dropped,
      // and the message names the text by its index, as in texts[3].
      const std::string name = text != nullptr ? "'text'" : "texts[" + std::to_string(i) + "]";
      return ApiError(422, name + " cannot be tokenized: " + e.what(), text != nullptr ? "text" : "texts",
                      "unprocessable_input")
          .reply();
    }
  }
  if (text == nullptr) out += ']';
  return pipelines::json_reply(std::move(out));
}

pipelines::Reply decode(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                        const tok::Tokenizer& tokenizer) {
  auto read = pipelines::read_json_object(content_type, body, body_too_large, /*explain=*/false);
  if (auto* error = std::get_if<ApiError>(&read)) return error->reply();
  const Json& j = std::get<Json>(read);

  const Json* ids = member(j, "ids");
  if (ids == nullptr) {
    return invalid("'ids' is required: an array of token ids", "ids", "missing_required_parameter").reply();
  }
  // An empty array is accepted and reaches the tokenizer as an empty list.
  if (!ids->is_array()) return invalid("'ids' must be an array of token ids", "ids", "invalid_type").reply();
  std::vector<std::uint32_t> values;
  values.reserve(ids->size());
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const Json& id = (*ids)[i];
    const std::string where = "ids[" + std::to_string(i) + "]";
    // Negative numbers and fractions are not stored as unsigned and fail the first test, which
    // must come before get. The upper bound protects the cast below: 4294967296 would otherwise
    // become id 0.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFull) {
      return invalid(where + " is " + id.dump() + "; expected a token id", "ids", "invalid_type").reply();
    }
    const auto value = static_cast<std::uint32_t>(id.get<std::uint64_t>());
    // Each id is looked up before decoding starts, so an unknown one is the client's 400 and not
    // the 500 below.
    if (!tokenizer.id_to_token(value)) {
      return invalid(where + " is " + std::to_string(value) + ", which the vocabulary does not hold", "ids").reply();
    }
    values.push_back(value);
  }
  bool skip = false;
  if (auto error = read_flag(j, "skip_special_tokens", skip)) return error->reply();
  try {
    std::string out = "{\"text\":";
    pipelines::append_json_string(out, tokenizer.decode(values, skip));
    out += '}';
    return pipelines::json_reply(std::move(out));
  } catch (const std::exception& e) {
    // The ids have passed their checks by now, so the error names no parameter.
    return ApiError(500, std::string("decoding failed: ") + e.what(), std::nullopt, "decoding_failed").reply();
  }
}

// Both handlers do their work inside the call and return a complete reply with a null second
// member. They dereference state.tokenizer unchecked, so it must be set before a request arrives.
std::vector<pipelines::PipelineRoute> routes() {
  return {pipelines::client_route("/tokenize", "post_tokenize",
                                  [](const pipelines::RouteRequest& request, const AppState& state) {
                                    return pipelines::Prepared{tokenize(request.content_type, request.body,
                                                                        request.body_too_large, *state.tokenizer),
                                                               nullptr};
                                  }),
          pipelines::client_route(
              "/decode", "post_decode", [](const pipelines::RouteRequest& request, const AppState& state) {
                return pipelines::Prepared{
                    decode(request.content_type, request.body, request.body_too_large, *state.tokenizer), nullptr};
              })};
}

}  // namespace tavrin::tokenizeroute
