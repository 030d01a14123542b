/*
 * Turns a /v1/embeddings request into vectors and writes the answer, and also serves /v1/models. A
 * body passes through parse_embeddings_request into an EmbeddingsRequest, from which EmbeddingsJob
 * tokenizes the inputs into windows and settles the client's mistakes it can find before a model
 * run. The job's step() then pools the model output of one window, and answer() joins the windows
 * back into one vector per input, shortens them if asked and hands them to a writer. Constructor,
 * step() and answer() share per-window lists that use the same index, so the constructor must
 * finish first and answer() must come after the last step().
 */
#include "src/openai/openai_api.h"

#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "src/engine/engine.h"
#include "src/pipelines/first_window.h"
#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/long_inputs.h"
#include "src/pipelines/packing.h"
#include "src/pipelines/pooling.h"
#include "src/pipelines/prompts.h"
#include "src/tok/error.h"
#include "src/tok/tokenize.h"

namespace tavrin::openai {

namespace {

using Json = nlohmann::json;

ApiError invalid(std::string message, std::optional<std::string> param, std::string code = "invalid_value") {
  return ApiError(400, std::move(message), std::move(param), std::move(code));
}

// A member set to null counts as absent, so {"dimensions": null} behaves like leaving it out. The
// pointer refers into `object`, which must outlive it.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Appends the texts to `out` and returns nullopt, or returns the first error found. On an error
// `out` may already hold some strings, so the caller must drop the request.
std::optional<ApiError> read_inputs(const Json* input, std::vector<std::string>& out) {
  if (input == nullptr)
    return invalid("'input' is required: a string or an array of strings", "input", "missing_required_parameter");
  if (input->is_string()) {
    out.push_back(input->get<std::string>());
  } else if (input->is_array()) {
    // An accepted request therefore has at least one input, which answer() relies on when it reads
    // vectors_.front().
    if (input->empty()) return invalid("'input' is an empty array; send at least one string", "input");
    // The count is checked before the reserve and the copying below, so an oversized array costs
    // no more than its parsing.
    if (input->size() > kMaxInputs) {
      return ApiError(413,
                      "'input' holds " + std::to_string(input->size()) + " strings; at most " +
                          std::to_string(kMaxInputs) + " are accepted per request",
                      "input", "too_many_inputs");
    }
    out.reserve(input->size());
    for (std::size_t i = 0; i < input->size(); ++i) {
      const Json& item = (*input)[i];
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else if (item.is_number_integer() || item.is_array()) {
        return invalid(
            "'input' holds token ids; this server takes text only, as a string or an array of strings "
            "(LangChain's OpenAIEmbeddings sends text with check_embedding_ctx_length=False)",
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
  // Runs after both forms have been gathered, so a plain "" and [""] get the same wording, while
  // ["a", ""] is reported as input[1].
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

// Members are read in a fixed order and the first bad one decides the error. Limits that depend on
// the model, such as token counts or the vector length, are left to EmbeddingsJob.
std::variant<EmbeddingsRequest, ApiError> parse_embeddings_request(std::optional<std::string_view> content_type,
                                                                   std::string_view body, bool body_too_large) {
  auto object = pipelines::read_json_object(content_type, body, body_too_large);
  if (auto* error = std::get_if<ApiError>(&object)) return std::move(*error);
  // `j` refers into `object`, and the pointers from member() refer into `j`, so `object` has to
  // stay alive until the end of the function.
  const Json& j = std::get<Json>(object);

  EmbeddingsRequest request;
  if (auto error = read_inputs(member(j, "input"), request.inputs)) return std::move(*error);
  // Checked for its type and then dropped: the answer carries the served model's name, whatever
  // the client asked for.
  if (const Json* model = member(j, "model"); model != nullptr && !model->is_string()) {
    return invalid("'model' must be a string", "model", "invalid_type");
  }
  if (const Json* format = member(j, "encoding_format")) {
    // Beside OpenAI's two, the packed types of pipelines/packing.h, as an option of ours.
    const auto type = format->is_string() ? pipelines::embedding_type(format->get_ref<const std::string&>())
                                          : std::nullopt;
    // An empty `type` compares unequal to both enum values, so an unknown name or a non-string
    // reaches the last branch. "float" matches no branch and leaves base64 false and packing
    // empty, which embeddings_json writes as a plain array.
    if (type == pipelines::EmbeddingType::Base64) {
      request.base64 = true;
    } else if (type && type != pipelines::EmbeddingType::Float) {
      request.packing = type;
    } else if (!type) {
      return invalid(
          "'encoding_format' must be \"float\" or \"base64\" (or one of ours: \"int8\", \"uint8\", \"binary\", "
          "\"ubinary\")",
          "encoding_format");
    }
  }
  if (const Json* dimensions = member(j, "dimensions")) {
    // The sign is tested on a signed 64-bit value so that -1 is caught here; read straight as
    // size_t it would become a huge count. After this test the conversion below keeps the value.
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
  if (const Json* mode = member(j, "long_inputs")) {
    // A JSON value that is not a string equals neither word, so a number or boolean is refused by
    // the same message without a separate type test.
    if (*mode == "mean") {
      request.mean_long = true;
    } else if (*mode != "refuse") {
      return invalid("'long_inputs' must be \"refuse\" or \"mean\"", "long_inputs");
    }
  }
  // Has to wait until both members are read, since neither is wrong alone.
  if (request.mean_long && request.truncate) {
    return invalid(
        "\"truncate\": true embeds a long input's first window and \"long_inputs\": \"mean\" all of "
        "them; send one of them",
        "long_inputs");
  }
  return request;
}

// Bytes are taken from the bit pattern by shifting, lowest first, so the result does not depend on
// the host's byte order. For 1.0f the pattern 0x3F800000 gives the bytes 00 00 80 3F and the text
// "AACAPw==".
std::string base64_floats(const std::vector<float>& values) {
  std::string bytes;
  bytes.reserve(values.size() * 4);
  for (float v : values) {
    const auto u = std::bit_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFFu));
  }
  std::string out;
  // Rounds up to whole groups of four characters: one float is 4 bytes, and (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char comes first because a plain char may be signed; a byte such as
    // 0x80 would otherwise widen with its upper bits set and spoil the neighbouring groups.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63u];
    out += kBase64[(n >> 6) & 63u];
    out += kBase64[n & 63u];
  }
  // One or two bytes are left when the number of floats is not a multiple of three. One byte gives
  // two characters and "==", two bytes give three characters and "=", so the length stays a
  // multiple of four.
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
  // Cutting values off shortens the vector, hence the rescaling: {0.6, 0, 0.8} cut to 2 is {0.6,
  // 0} with length 0.6, and becomes {1, 0}.
  std::vector<float> out(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(dimensions));
  float squares = 0.0f;
  for (float v : out) squares += v * v;
  const float length = std::sqrt(squares);
  for (float& v : out) v /= length;
  return out;
}

// Written by appending to one string instead of building a JSON tree. `packing` takes precedence
// over `base64`, and floats are written when neither is set. An entry's index is its position in
// `vectors`, so the caller must pass them in input order.
std::string embeddings_json(const pipelines::Rows& vectors, bool base64, std::string_view model,
                            std::uint64_t prompt_tokens, std::optional<pipelines::EmbeddingType> packing) {
  std::string body = "{\"object\":\"list\",\"data\":[";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"object\":\"embedding\",\"index\":";
    pipelines::append_u64(body, i);
    body += ",\"embedding\":";
    if (packing) {
      pipelines::append_as(body, vectors[i], *packing);
    } else if (base64) {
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
  // Same number as prompt_tokens, since an embedding generates no tokens of its own.
  pipelines::append_u64(body, prompt_tokens);
  body += "}}";
  return body;
}

namespace {

// POST /v1/embeddings as a job: one vector per input's first window. Every 4xx
// is decided while it is made; the windows share padded runs by their own rule.
class EmbeddingsJob : public pipelines::Job {
 public:
  // Reports problems by throwing ApiError, so it must be built inside prepare_guarded. On return,
  // `windows`, masks_, owner_, window_tokens_ and window_vectors_ have one entry per window at the
  // same index.
  EmbeddingsJob(EmbeddingsRequest request, std::string_view model, const std::vector<std::string>& input_names,
                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& guarded, const ModelConfig& config,
                EmbeddingsWriter writer)
      : Job(guarded), request_(std::move(request)), model_(model), writer_(writer) {
    errors = ApiError::Body::OpenAI;
    // The row count is left unbounded, so padded tokens are what limits a run: many short texts
    // can share one, while long ones are spread over several.
    own_runs = pipelines::OwnRuns{std::numeric_limits<std::size_t>::max(), kMaxRunTokens, "a text"};
    const auto prefix = pipelines::prompt_prefix(request_.prompt_name, request_.input_type,
                                                 config.prompts.value_or(std::map<std::string, std::string>{}),
                                                 config.default_prompt_name);
    if (const auto* error = std::get_if<pipelines::PromptError>(&prefix)) {
      throw ApiError(400, error->message, error->param, "invalid_value");
    }
    if (const auto& text = std::get<std::string>(prefix); !text.empty()) {
      // Done before tokenizing, so the prompt's tokens count towards the window limit, the request
      // limit and the reported usage.
      for (auto& input : request_.inputs) input.insert(0, text);
    }
    const auto options = pipelines::pooling_options(config.pooling, config.normalize);
    if (const auto* chosen = std::get_if<pipelines::PoolingOptions>(&options)) pooling_ = *chosen;
    // Where the model declares its vector length, a wrong 'dimensions' costs no run.
    if (const auto& outputs = guarded.session.outputs(); request_.dimensions && !outputs.empty()) {
      const auto& dims = outputs.front().dimensions;
      // Applies to an output declared as [batch, tokens, hidden] with a fixed hidden size. When
      // that size is left open, answer() makes the same comparison against a vector actually
      // produced.
      if (dims.size() == 3 && dims[2] && *request_.dimensions > *dims[2]) throw too_wide(*dims[2]);
    }
    const auto name = [&](std::size_t i) {
      return request_.inputs.size() == 1 ? std::string("'input'") : "input[" + std::to_string(i) + "]";
    };
    windows.reserve(request_.inputs.size());
    masks_.reserve(request_.inputs.size());
    for (std::size_t i = 0; i < request_.inputs.size(); ++i) {
      std::variant<tok::Encoding, pipelines::TooLong> window;
      try {
        // keep_end is not set by parse_embeddings_request; it is for other request shapes that use
        // this job through the overload taking a writer.
        window = pipelines::first_window(request_.inputs[i], tokenizer, request_.truncate,
                                         request_.keep_end ? std::optional(tok::Direction::Left) : std::nullopt);
      } catch (const tok::TokenizerError& e) {
        throw ApiError(422, name(i) + " cannot be tokenized: " + e.what(), "input", "unprocessable_input");
      }
      // Must precede the refusal below, which would otherwise reject the input that "mean" is
      // meant to accept. An input that fits one window skips this branch and is handled as without
      // the option.
      if (std::holds_alternative<pipelines::TooLong>(window) && request_.mean_long) {
        add_windows(i, name(i), tokenizer, input_names);
        continue;
      }
      if (auto* too_long = std::get_if<pipelines::TooLong>(&window)) {
        throw ApiError(413,
                       name(i) + " has " + std::to_string(too_long->tokens) + " tokens; the model takes at most " +
                           std::to_string(too_long->limit) +
                           " per input. Shorten it, or send \"truncate\": true to embed its first " +
                           std::to_string(too_long->limit) + " tokens",
                       "input", "context_length_exceeded");
      }
      add_window(std::get<tok::Encoding>(std::move(window)), i, name(i), input_names);
    }
    pad_values = pipelines::pad_values_for(input_names, tokenizer.padding() ? tokenizer.padding()->pad_id : 0);
    // Sized up front so that step() can store by index, whatever order the runs take the windows
    // in.
    window_vectors_.resize(windows.size());
  }

  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    // Checked before pooling, which needs a vector per token. A classifier's two-dimensional
    // output stops here, with status 500 because the model is at fault and not the request.
    if (output.ndim() < 3) {
      throw ApiError(500,
                     "the model's first output has " + std::to_string(output.ndim()) +
                         " dimensions; sentence vectors need [batch, tokens, hidden]",
                     std::nullopt, "inference_failed");
    }
    // Pools with this window's own mask, so the padding added to reach a run's common length does
    // not enter the vector.
    auto vector = pipelines::pool(output, masks_[k], pooling_);
    if (auto* error = std::get_if<pipelines::InferenceError>(&vector)) {
      throw ApiError(500, error->message, std::nullopt, "inference_failed");
    }
    window_vectors_[k] = std::move(std::get<std::vector<float>>(vector));
  }

  pipelines::Reply answer(std::uint64_t) override {
    // One window: its vector as pooled; several: their token-weighted mean.
    pipelines::Rows vectors(request_.inputs.size());
    // Windows were added input by input, so those of one input are adjacent and a single pass
    // finds them. With owner_ {0, 1, 1, 2}, input 0 takes window 0, input 1 the mean of windows 1
    // and 2, and input 2 window 3.
    for (std::size_t i = 0, k = 0; i < request_.inputs.size(); ++i) {
      std::size_t end = k;
      while (end < owner_.size() && owner_[end] == i) ++end;
      if (end - k == 1) {
        // Moves the vector out, so answer() can be called once per job.
        vectors[i] = std::move(window_vectors_[k]);
      } else {
        const pipelines::Rows part(window_vectors_.begin() + static_cast<std::ptrdiff_t>(k),
                                   window_vectors_.begin() + static_cast<std::ptrdiff_t>(end));
        // Weighting by attended tokens keeps a short last window from counting as much as a full
        // one: with 100 and 20 tokens the first counts five times as much.
        const std::vector<std::size_t> weights(window_tokens_.begin() + static_cast<std::ptrdiff_t>(k),
                                               window_tokens_.begin() + static_cast<std::ptrdiff_t>(end));
        vectors[i] = pipelines::token_weighted_mean(part, weights);
      }
      k = end;
    }
    vectors_ = std::move(vectors);
    if (request_.dimensions) {
      const std::size_t length = vectors_.front().size();
      // Needed before shorten(), which returns the whole vector when asked for more values than
      // there are, and would so answer with fewer than requested.
      if (*request_.dimensions > length) return too_wide(length).reply();
      for (auto& v : vectors_) v = shorten(v, *request_.dimensions);
    }
    return pipelines::json_reply(writer_(vectors_, request_, model_, tokens_));
  }

 private:
  void add_window(tok::Encoding encoding, std::size_t input, const std::string& name,
                  const std::vector<std::string>& input_names) {
    std::size_t attended = 0;
    // Counts non-zero mask entries, so padding is free: a mask of {1, 1, 1, 0} adds 3.
    for (std::uint32_t m : encoding.attention_mask) attended += m != 0 ? 1 : 0;
    tokens_ += attended;
    // The total already includes this window, so the message shows the sum that went over.
    // Throwing here also ends tokenizing, leaving the remaining inputs untouched.
    if (tokens_ > kMaxRequestTokens) {
      throw ApiError(413,
                     "the inputs up to " + name + " already hold " + std::to_string(tokens_) + " tokens; at most " +
                         std::to_string(kMaxRequestTokens) + " are accepted per request. Send fewer or shorter inputs",
                     "input", "too_many_tokens");
    }
    // The model inputs are made from the encoding before its mask is moved away on the next line;
    // swapping the two would build them from an emptied mask.
    windows.push_back(tok::get_dyninputs(encoding, input_names));
    masks_.push_back(std::move(encoding.attention_mask));
    owner_.push_back(input);
    window_tokens_.push_back(attended);
  }

  // Every window of a long input, for "long_inputs": "mean".
  void add_windows(std::size_t input, const std::string& name, const tok::Tokenizer& tokenizer,
                   const std::vector<std::string>& input_names) {
    std::vector<tok::Encoding> all;
    try {
      // first_window gave back TooLong instead of an encoding, so the text, with its prompt
      // already in front, is tokenized again here.
      all = pipelines::all_windows(request_.inputs[input], tokenizer);
    } catch (const tok::TokenizerError& e) {
      throw ApiError(422, name + " cannot be tokenized: " + e.what(), "input", "unprocessable_input");
    }
    if (all.size() > pipelines::kMaxInputWindows) {
      throw ApiError(413,
                     name + " makes " + std::to_string(all.size()) + " windows; at most " +
                         std::to_string(pipelines::kMaxInputWindows) + " are embedded per input",
                     "input", "context_length_exceeded");
    }
    for (auto& window : all) add_window(std::move(window), input, name, input_names);
  }

  // Reads *request_.dimensions, so callers must have seen that it is set. It returns the error
  // because the constructor throws it while answer() turns it into a reply.
  ApiError too_wide(std::size_t length) const {
    return ApiError(400,
                    "'dimensions' is " + std::to_string(*request_.dimensions) + "; the model's vectors have " +
                        std::to_string(length) + " values",
                    "dimensions", "invalid_value");
  }

  // Its inputs carry the prompt prefix once the constructor has run, and the writer sees them that
  // way.
  EmbeddingsRequest request_;
  // A copy, because the string_view given to the constructor need not live as long as the job.
  std::string model_;
  EmbeddingsWriter writer_;
  pipelines::PoolingOptions pooling_;
  std::vector<std::vector<std::uint32_t>> masks_;  // per window
  std::vector<std::size_t> owner_;                 // the input of each window
  std::vector<std::size_t> window_tokens_;         // attended tokens per window
  pipelines::Rows window_vectors_;
  pipelines::Rows vectors_;
  // Summed over the windows of the whole request; serves both the request limit and the usage
  // figures.
  std::uint64_t tokens_ = 0;
};

std::string list_json(const pipelines::Rows& vectors, const EmbeddingsRequest& request, std::string_view model,
                      std::uint64_t tokens) {
  return embeddings_json(vectors, request.base64, model, tokens, request.packing);
}

}  // namespace

pipelines::Prepared prepare_embeddings(EmbeddingsRequest request, std::string_view model,
                                       const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                       pipelines::GuardedSession& session, const ModelConfig& config,
                                       EmbeddingsWriter writer) {
  // The job is built inside the lambda so that what its constructor throws surfaces within
  // prepare_guarded, to be answered in the OpenAI shape. `request` is moved from, so the lambda
  // can run once at most.
  return pipelines::prepare_guarded(
      [&] {
        return pipelines::Prepared{std::nullopt, std::make_unique<EmbeddingsJob>(std::move(request), model, input_names,
                                                                                 tokenizer, session, config, writer)};
      },
      ApiError::Body::OpenAI);
}

pipelines::Prepared prepare_embeddings(std::optional<std::string_view> content_type, std::string_view body,
                                       bool body_too_large, std::string_view model,
                                       const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                       pipelines::GuardedSession& session, const ModelConfig& config) {
  auto parsed = parse_embeddings_request(content_type, body, body_too_large);
  // An error travels as a finished reply with a null job, meaning there is nothing to run.
  if (auto* error = std::get_if<ApiError>(&parsed)) return {error->reply(), nullptr};
  return prepare_embeddings(std::move(std::get<EmbeddingsRequest>(parsed)), model, input_names, tokenizer, session,
                            config, &list_json);
}

pipelines::Reply embeddings(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                            std::string_view model, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            const ModelConfig& config) {
  return engine::complete(
      prepare_embeddings(content_type, body, body_too_large, model, input_names, tokenizer, session, config));
}

pipelines::Reply models(std::string_view model, std::int64_t created) {
  std::string body = "{\"object\":\"list\",\"data\":[{\"id\":";
  pipelines::append_json_string(body, model);
  body += ",\"object\":\"model\",\"created\":";
  body += std::to_string(created);
  body += ",\"owned_by\":\"tavrin\"}]}";
  return pipelines::json_reply(std::move(body));
}

std::vector<pipelines::PipelineRoute> routes() {
  auto embeddings_row = pipelines::client_route(
      "/v1/embeddings", "post_openai_embeddings", [](const pipelines::RouteRequest& request, const AppState& state) {
        return prepare_embeddings(request.content_type, request.body, request.body_too_large, state.model_config.name,
                                  state.input_names, *state.tokenizer, state.session(), state.model_config);
      });
  // Waiting requests of a few short texts share runs like the pipelines' (most clients send one
  // text a request); a request too large for a shared run keeps its own rule.
  embeddings_row.batchable = true;
  // This path has no POST handler, hence the empty name and null function; the GET side is filled
  // in below.
  auto models_row = pipelines::client_route("/v1/models", {}, nullptr);
  models_row.get_name = "get_openai_models";
  models_row.get = [](const pipelines::RouteRequest&, const AppState& state) {
    // The model file's modification time stands for when the model was made.
    struct stat info {};
    // If the file cannot be examined, `created` is 0, the epoch, and the model is still listed.
    const std::int64_t created = ::stat(state.model_name.c_str(), &info) == 0 ? info.st_mtime : 0;
    return pipelines::Prepared{models(state.model_config.name, created), nullptr};
  };
  return {std::move(embeddings_row), std::move(models_row)};
}

}  // namespace tavrin::openai
