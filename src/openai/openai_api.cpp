#include "src/openai/openai_api.h"

#include <bit>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/sentencetransformers/batch.h"
#include "src/sentencetransformers/prompts.h"
#include "src/tok/error.h"

namespace tavrin::openai {

namespace {

using Json = nlohmann::json;

ApiError invalid(std::string message, std::optional<std::string> param, std::string code = "invalid_value") {
  return ApiError{400, std::move(message), std::move(param), std::move(code)};
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; callers need only the rest.
std::string parse_message(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<ApiError> read_inputs(const Json* input, std::vector<std::string>& out) {
  if (input == nullptr)
    return invalid("'input' is required: a string or an array of strings", "input", "missing_required_parameter");
  if (input->is_string()) {
    out.push_back(input->get<std::string>());
  } else if (input->is_array()) {
    if (input->empty()) return invalid("'input' is an empty array; send at least one string", "input");
    if (input->size() > kMaxInputs) {
      return ApiError{413,
                      "'input' holds " + std::to_string(input->size()) + " strings; at most " +
                          std::to_string(kMaxInputs) + " are accepted per request",
                      "input", "too_many_inputs"};
    }
    out.reserve(input->size());
    for (std::size_t i = 0; i < input->size(); ++i) {
      const Json& item = (*input)[i];
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else if (item.is_number_integer() || item.is_array()) {
        return invalid("'input' holds token ids; this server takes text only, as a string or an array of strings",
                       "input", "invalid_type");
      } else {
        return invalid("input[" + std::to_string(i) + "] is a " + item.type_name() + "; expected a string", "input",
                       "invalid_type");
      }
    }
  } else {
    return invalid(std::string("'input' is a ") + input->type_name() + "; expected a string or an array of strings",
                   "input", "invalid_type");
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].empty()) {
      return invalid(out.size() == 1 ? "'input' is an empty string"
                                     : "input[" + std::to_string(i) + "] is an empty string",
                     "input");
    }
  }
  return std::nullopt;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

pipelines::Reply error_reply(const ApiError& error) {
  std::string body = "{\"error\":{\"message\":";
  pipelines::append_json_string(body, error.message);
  body += ",\"type\":";
  body += error.status >= 500 ? "\"server_error\"" : "\"invalid_request_error\"";
  body += ",\"param\":";
  if (error.param) {
    pipelines::append_json_string(body, *error.param);
  } else {
    body += "null";
  }
  body += ",\"code\":";
  pipelines::append_json_string(body, error.code);
  body += "}}";
  return pipelines::Reply{error.status, "application/json", std::move(body)};
}

std::variant<EmbeddingsRequest, ApiError> parse_embeddings_request(std::optional<std::string_view> content_type,
                                                                   std::string_view body, bool body_too_large) {
  if (body_too_large || body.size() > pipelines::kMaxJsonBodyBytes) {
    return ApiError{413, "the request body is larger than " + std::to_string(pipelines::kMaxJsonBodyBytes) + " bytes",
                    std::nullopt, "request_too_large"};
  }
  if (content_type && !pipelines::is_json_content_type(*content_type)) {
    return invalid("the request body must be JSON sent as Content-Type: application/json, not '" +
                       std::string(*content_type) + "'",
                   std::nullopt, "invalid_content_type");
  }
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {  // parse_error, or out_of_range for a number beyond a double
    return invalid("the request body is not valid JSON: " + parse_message(e), std::nullopt, "invalid_json");
  }
  if (!j.is_object()) {
    return invalid(std::string("the request body is a JSON ") + j.type_name() + "; expected an object", std::nullopt,
                   "invalid_json");
  }

  EmbeddingsRequest request;
  if (auto error = read_inputs(member(j, "input"), request.inputs)) return std::move(*error);
  if (const Json* model = member(j, "model"); model != nullptr && !model->is_string()) {
    return invalid("'model' must be a string", "model", "invalid_type");
  }
  if (const Json* format = member(j, "encoding_format")) {
    if (*format == "base64") {
      request.base64 = true;
    } else if (*format != "float") {
      return invalid("'encoding_format' must be \"float\" or \"base64\"", "encoding_format");
    }
  }
  if (const Json* dimensions = member(j, "dimensions")) {
    if (!dimensions->is_number_integer() || dimensions->get<std::int64_t>() <= 0) {
      return invalid("'dimensions' must be a positive integer", "dimensions");
    }
    request.dimensions = dimensions->get<std::size_t>();
  }
  if (const Json* name = member(j, "prompt_name")) {
    if (!name->is_string()) return invalid("'prompt_name' must be a string", "prompt_name", "invalid_type");
    request.prompt_name = name->get<std::string>();
  }
  if (const Json* type = member(j, "input_type")) {
    if (!type->is_string()) return invalid("'input_type' must be a string", "input_type", "invalid_type");
    request.input_type = type->get<std::string>();
  }
  if (const Json* truncate = member(j, "truncate")) {
    if (!truncate->is_boolean()) return invalid("'truncate' must be true or false", "truncate", "invalid_type");
    request.truncate = truncate->get<bool>();
  }
  return request;
}

std::string base64_floats(const std::vector<float>& values) {
  std::string bytes;
  bytes.reserve(values.size() * 4);
  for (float v : values) {
    const auto u = std::bit_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFFu));
  }
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63u];
    out += kBase64[(n >> 6) & 63u];
    out += kBase64[n & 63u];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63u];
    out += rest == 2 ? kBase64[(n >> 6) & 63u] : '=';
    out += '=';
  }
  return out;
}

std::vector<float> shorten(const std::vector<float>& vector, std::size_t dimensions) {
  // The whole vector is already unit length; scaling it again would only move its last bits.
  if (dimensions >= vector.size()) return vector;
  std::vector<float> out(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(dimensions));
  float squares = 0.0f;
  for (float v : out) squares += v * v;
  const float length = std::sqrt(squares);
  for (float& v : out) v /= length;
  return out;
}

std::string embeddings_json(const pipelines::Rows& vectors, bool base64, std::string_view model,
                            std::uint64_t prompt_tokens) {
  std::string body = "{\"object\":\"list\",\"data\":[";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"object\":\"embedding\",\"index\":";
    pipelines::append_u64(body, i);
    body += ",\"embedding\":";
    if (base64) {
      body += '"';
      body += base64_floats(vectors[i]);
      body += '"';
    } else {
      body += '[';
      for (std::size_t k = 0; k < vectors[i].size(); ++k) {
        if (k > 0) body += ',';
        pipelines::append_float(body, vectors[i][k]);
      }
      body += ']';
    }
    body += '}';
  }
  body += "],\"model\":";
  pipelines::append_json_string(body, model);
  body += ",\"usage\":{\"prompt_tokens\":";
  pipelines::append_u64(body, prompt_tokens);
  body += ",\"total_tokens\":";
  pipelines::append_u64(body, prompt_tokens);
  body += "}}";
  return body;
}

pipelines::Reply embeddings(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                            std::string_view model, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            const ModelConfig& config) {
  auto parsed = parse_embeddings_request(content_type, body, body_too_large);
  if (auto* error = std::get_if<ApiError>(&parsed)) return error_reply(*error);
  auto& request = std::get<EmbeddingsRequest>(parsed);
  const auto prefix = sentencetransformers::prompt_prefix(request.prompt_name, request.input_type,
                                                          config.prompts.value_or(std::map<std::string, std::string>{}),
                                                          config.default_prompt_name);
  if (const auto* error = std::get_if<sentencetransformers::PromptError>(&prefix)) {
    return error_reply({400, error->message, error->param, "invalid_value"});
  }
  if (const auto& text = std::get<std::string>(prefix); !text.empty()) {
    for (auto& input : request.inputs) input.insert(0, text);
  }
  const auto options = sentencetransformers::pooling_options(config.pooling, config.normalize);
  const auto pooling = std::holds_alternative<sentencetransformers::PoolingOptions>(options)
                           ? std::get<sentencetransformers::PoolingOptions>(options)
                           : sentencetransformers::PoolingOptions{};
  const auto too_wide = [&](std::size_t length) {
    return error_reply({400,
                        "'dimensions' is " + std::to_string(*request.dimensions) + "; the model's vectors have " +
                            std::to_string(length) + " values",
                        "dimensions", "invalid_value"});
  };
  // Where the model declares its vector length, a wrong 'dimensions' costs no run.
  if (const auto& outputs = session.session.outputs(); request.dimensions && !outputs.empty()) {
    const auto& dims = outputs.front().dimensions;
    if (dims.size() == 3 && dims[2] && *request.dimensions > *dims[2]) return too_wide(*dims[2]);
  }
  const auto name = [&](std::size_t i) {
    return request.inputs.size() == 1 ? std::string("'input'") : "input[" + std::to_string(i) + "]";
  };
  try {
    std::vector<tok::Encoding> windows;
    windows.reserve(request.inputs.size());
    std::uint64_t tokens = 0;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
      std::variant<tok::Encoding, sentencetransformers::TooLong> window;
      try {
        window = sentencetransformers::first_window(request.inputs[i], tokenizer, request.truncate);
      } catch (const tok::TokenizerError& e) {
        return error_reply({422, name(i) + " cannot be tokenized: " + e.what(), "input", "unprocessable_input"});
      }
      if (auto* too_long = std::get_if<sentencetransformers::TooLong>(&window)) {
        return error_reply({413,
                            name(i) + " has " + std::to_string(too_long->tokens) + " tokens; the model takes at most " +
                                std::to_string(too_long->limit) +
                                " per input. Shorten it, or send \"truncate\": true to embed its first " +
                                std::to_string(too_long->limit) + " tokens",
                            "input", "context_length_exceeded"});
      }
      auto& encoding = std::get<tok::Encoding>(window);
      for (std::uint32_t m : encoding.attention_mask) tokens += m != 0 ? 1 : 0;
      if (tokens > kMaxRequestTokens) {
        return error_reply({413,
                            "the inputs up to " + name(i) + " already hold " + std::to_string(tokens) +
                                " tokens; at most " + std::to_string(kMaxRequestTokens) +
                                " are accepted per request. Send fewer or shorter inputs",
                            "input", "too_many_tokens"});
      }
      windows.push_back(std::move(encoding));
    }

    auto outcome = sentencetransformers::infer_batch(windows, input_names, sentencetransformers::pad_id_of(tokenizer),
                                                     session, pooling);
    if (auto* error = std::get_if<sentencetransformers::InferenceError>(&outcome)) {
      return error_reply({500, error->message, std::nullopt, "inference_failed"});
    }
    auto& vectors = std::get<pipelines::Rows>(outcome);
    if (request.dimensions) {
      const std::size_t length = vectors.front().size();
      if (*request.dimensions > length) return too_wide(length);
      for (auto& v : vectors) v = shorten(v, *request.dimensions);
    }
    return pipelines::json_reply(embeddings_json(vectors, request.base64, model, tokens));
  } catch (const std::exception& e) {
    return error_reply({500, std::string("inference failed: ") + e.what(), std::nullopt, "inference_failed"});
  }
}

pipelines::Reply models(std::string_view model, std::int64_t created) {
  std::string body = "{\"object\":\"list\",\"data\":[{\"id\":";
  pipelines::append_json_string(body, model);
  body += ",\"object\":\"model\",\"created\":";
  body += std::to_string(created);
  body += ",\"owned_by\":\"tavrin\"}]}";
  return pipelines::json_reply(std::move(body));
}

}  // namespace tavrin::openai
