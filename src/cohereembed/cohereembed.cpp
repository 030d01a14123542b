/*
 * Turns a Cohere embed body into an embeddings job and writes the resulting vectors back as
 * Cohere's JSON. parse_embed_request reads the body member by member and stops at the first fault,
 * which becomes the error reply. prepare_route then splits the parsed request: the job goes to
 * openai::prepare_embeddings, while the texts, types and version stay in a shared object held by
 * the callback. When the vectors arrive, that callback calls embed_json, so both versions share
 * one job path and differ in the version number and the default answer shape.
 */
#include "src/cohereembed/cohereembed.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/random_id.h"

namespace tavrin::cohereembed {

namespace {

using Json = nlohmann::json;
using pipelines::ApiError;
using pipelines::append_as;
using pipelines::embedding_type;
using pipelines::type_name;

ApiError invalid(std::string message, std::string param, std::string code = "invalid_value") {
  return ApiError(400, std::move(message), std::move(param), std::move(code));
}

// An explicit null counts as absent, so {"truncate":null} behaves like a body without it. The
// pointer leads into the parsed body and is valid only as long as that object.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Appends the texts in the order sent, since the answer pairs vectors and texts by position. On an
// error out may already hold the strings before the faulty one, so the caller has to discard it.
std::optional<ApiError> read_texts(const Json* texts, std::vector<std::string>& out) {
  if (texts == nullptr) {
    return invalid("'texts' is required: an array of strings (this server embeds texts only)", "texts",
                   "missing_required_parameter");
  }
  if (!texts->is_array()) {
    return invalid(std::string("'texts' is a ") + texts->type_name() + "; expected an array of strings", "texts",
                   "invalid_type");
  }
  if (texts->empty()) return invalid("'texts' is an empty array; send at least one string", "texts");
  // Checked before the loop, so an oversized array is refused without copying its strings. Exactly
  // kMaxInputs strings still pass.
  if (texts->size() > openai::kMaxInputs) {
    return ApiError(413,
                    "'texts' holds " + std::to_string(texts->size()) + " strings; at most " +
                        std::to_string(openai::kMaxInputs) + " are accepted per request",
                    "texts", "too_many_inputs");
  }
  for (std::size_t i = 0; i < texts->size(); ++i) {
    const Json& item = (*texts)[i];
    const std::string at = "texts[" + std::to_string(i) + "]";
    if (!item.is_string())
      return invalid(at + " is a " + item.type_name() + "; expected a string", "texts", "invalid_type");
    if (item.get_ref<const std::string&>().empty()) return invalid(at + " is an empty string", "texts");
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

// Only the absent case touches by_type: version 1 then answers a plain list and version 2 an
// object keyed "float". When types are given, by_type keeps its default of true, so version 1
// answers by type as well.
std::optional<ApiError> read_types(const Json* types, EmbedRequest& out) {
  if (types == nullptr) {
    out.types = {EmbeddingType::Float};
    out.by_type = out.version == 2;
    return std::nullopt;
  }
  const std::string expected =
      "; expected an array of \"float\", \"int8\", \"uint8\", \"binary\", \"ubinary\", \"base64\"";
  if (!types->is_array() || types->empty()) {
    return invalid(std::string("'embedding_types' is ") + (types->is_array() ? "an empty array" : types->type_name()) +
                       expected,
                   "embedding_types", types->is_array() ? "invalid_value" : "invalid_type");
  }
  for (const Json& item : *types) {
    // A non-string item and an unknown name both end up as nullopt and share the refusal below.
    const auto type = item.is_string() ? embedding_type(item.get_ref<const std::string&>()) : std::nullopt;
    if (!type) return invalid("'embedding_types' holds " + item.dump() + expected, "embedding_types");
    // Keeps the first of each type: ["int8","float","int8"] becomes Int8, Float. A repeat would
    // make embed_json write the same key twice in one object.
    if (std::find(out.types.begin(), out.types.end(), *type) == out.types.end()) out.types.push_back(*type);
  }
  return std::nullopt;
}

// Cohere's input types as the model's prompts.
std::optional<ApiError> read_input_type(const Json* input_type, const ModelConfig& config,
                                        openai::EmbeddingsRequest& job) {
  if (input_type == nullptr) return std::nullopt;
  if (!input_type->is_string()) return invalid("'input_type' must be a string", "input_type", "invalid_type");
  // Refers to the string inside the parsed body; the job gets its own copy below.
  const auto& type = input_type->get_ref<const std::string&>();
  if (type == "search_query" || type == "search_document") {
    job.input_type = type;
  } else if (type == "classification" || type == "clustering") {
    // Models without such a prompt embed these as they are (or with their default prompt).
    if (config.prompts && config.prompts->contains(type)) job.prompt_name = type;
  } else {
    return invalid("'input_type' is \"" + type +
                       "\"; expected \"search_query\", \"search_document\", \"classification\" or \"clustering\"" +
                       (type == "image" ? " (this server embeds texts only)" : ""),
                   "input_type");
  }
  return std::nullopt;
}

// Writes one array with an entry per text, in row order; append_as decides how a single vector
// looks in the given type.
void append_vectors(std::string& out, const pipelines::Rows& vectors, EmbeddingType type) {
  out += '[';
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i > 0) out += ',';
    append_as(out, vectors[i], type);
  }
  out += ']';
}

}  // namespace

// The steps depend on their order: version is set before read_types, which derives by_type from
// it, and truncate is settled before long_inputs, which may override it.
std::variant<EmbedRequest, ApiError> parse_embed_request(int version, const pipelines::RouteRequest& request,
                                                         const ModelConfig& config) {
  auto object = pipelines::read_json_object(request.content_type, request.body, request.body_too_large);
  if (auto* error = std::get_if<ApiError>(&object)) return std::move(*error);
  const Json& j = std::get<Json>(object);

  EmbedRequest out;
  out.version = version;
  // Only a body without texts is refused for its images or inputs. With texts present, those two
  // members are not looked at.
  if (member(j, "texts") == nullptr && (member(j, "images") != nullptr || member(j, "inputs") != nullptr)) {
    return invalid("this server embeds texts only: send them as 'texts'", member(j, "images") ? "images" : "inputs");
  }
  if (auto error = read_texts(member(j, "texts"), out.texts)) return std::move(*error);
  if (const Json* model = member(j, "model"); model != nullptr && !model->is_string()) {
    return invalid("'model' must be a string", "model", "invalid_type");
  }
  if (auto error = read_types(member(j, "embedding_types"), out)) return std::move(*error);
  if (auto error = read_input_type(member(j, "input_type"), config, out.job)) return std::move(*error);
  out.job.truncate = true;  // Cohere's default, "END"
  if (const Json* truncate = member(j, "truncate")) {
    // Comparing the JSON value itself with a literal needs no type check: a number or an array
    // equals none of the three names and falls through to the refusal.
    if (*truncate == "NONE") {
      out.job.truncate = false;
    } else if (*truncate == "START") {
      out.job.keep_end = true;  // the tokens dropped are the first ones
    } else if (*truncate != "END") {
      return invalid("'truncate' must be \"NONE\", \"START\" or \"END\"", "truncate");
    }
  }
  if (const Json* mode = member(j, "long_inputs")) {
    if (*mode == "mean") {
      // job.truncate is true by default too, so the member is looked up again to tell a sent "END"
      // or "START" from the default. With "mean", an absent truncate and "NONE" are both accepted.
      if (member(j, "truncate") != nullptr && out.job.truncate) {
        return invalid(
            "'truncate' \"END\" or \"START\" embeds one window of a long text and \"long_inputs\": \"mean\" "
            "all of them; send one of them",
            "long_inputs");
      }
      // Averaging needs the whole text, so the default cut is switched off here.
      out.job.truncate = false;
      out.job.mean_long = true;
    } else if (*mode != "refuse") {
      return invalid("'long_inputs' must be \"refuse\" or \"mean\"", "long_inputs");
    }
  }
  if (const Json* dimension = member(j, "output_dimension")) {
    // A value such as 8.0 parses as a float and is refused. An unsigned number beyond the int64
    // range turns negative in the conversion and fails the same test.
    if (!dimension->is_number_integer() || dimension->get<std::int64_t>() <= 0) {
      return invalid("'output_dimension' must be a positive integer", "output_dimension");
    }
    out.job.dimensions = dimension->get<std::size_t>();
  }
  // Copied rather than moved, because embed_json echoes out.texts after the job has consumed its
  // inputs.
  out.job.inputs = out.texts;
  return out;
}

// Appends straight to one string instead of building a JSON tree. The id, type names and texts go
// through append_json_string for quoting; the fixed parts are literals, so their braces must be
// kept balanced by hand.
std::string embed_json(const EmbedRequest& request, const pipelines::Rows& vectors, std::string_view id,
                       std::uint64_t tokens) {
  std::string body = "{\"response_type\":";
  body += request.by_type ? "\"embeddings_by_type\"" : "\"embeddings_floats\"";
  body += ",\"id\":";
  pipelines::append_json_string(body, id);
  body += ",\"embeddings\":";
  if (request.by_type) {
    body += '{';
    // Walks the same vectors once per type, so asking for two types costs a second packing but no
    // second model run.
    for (std::size_t t = 0; t < request.types.size(); ++t) {
      if (t > 0) body += ',';
      pipelines::append_json_string(body, type_name(request.types[t]));
      body += ':';
      append_vectors(body, vectors, request.types[t]);
    }
    body += '}';
  } else {
    append_vectors(body, vectors, EmbeddingType::Float);
  }
  body += ",\"texts\":[";
  for (std::size_t i = 0; i < request.texts.size(); ++i) {
    if (i > 0) body += ',';
    pipelines::append_json_string(body, request.texts[i]);
  }
  // The version is written as a string, "2" rather than 2, while input_tokens is a number.
  body += "],\"meta\":{\"api_version\":{\"version\":\"";
  body += std::to_string(request.version);
  body += "\"},\"billed_units\":{\"input_tokens\":";
  pipelines::append_u64(body, tokens);
  body += "}}}";
  return body;
}

namespace {

// The version is a template argument so that each route gets a plain function pointer with its
// version built in.
template <int Version>
pipelines::Prepared prepare_route(const pipelines::RouteRequest& request, const AppState& state) {
  auto parsed = parse_embed_request(Version, request, state.model_config);
  if (auto* error = std::get_if<ApiError>(&parsed)) return {error->reply(), nullptr};
  // Shared so that the request outlives this function inside the callback, and copies of the
  // callback refer to one request.
  auto shape = std::make_shared<EmbedRequest>(std::move(std::get<EmbedRequest>(parsed)));
  openai::EmbeddingsRequest job = std::move(shape->job);
  // Leaves an empty job behind rather than a moved-from one; embed_json reads only the other
  // members.
  shape->job = {};
  return openai::prepare_embeddings(
      std::move(job), state.model_config.name, state.input_names, *state.tokenizer, state.session(), state.model_config,
      [shape = std::shared_ptr<const EmbedRequest>(std::move(shape))](
          const pipelines::Rows& vectors, const openai::EmbeddingsRequest&, std::string_view, std::uint64_t tokens) {
        // The id is drawn when the answer is written, so it is not part of the parsed request.
        return embed_json(*shape, vectors, pipelines::random_id(), tokens);
      });
}

}  // namespace

// The order matters to callers that index the rows: 0 is version 1 and 1 is version 2, as the
// tests use them.
std::vector<pipelines::PipelineRoute> routes() {
  std::vector<pipelines::PipelineRoute> rows{
      pipelines::client_route("/v1/embed", "post_cohere_embed", &prepare_route<1>),
      pipelines::client_route("/v2/embed", "post_cohere_embed", &prepare_route<2>)};
  for (auto& row : rows) row.batchable = true;  // as /v1/embeddings
  return rows;
}

}  // namespace tavrin::cohereembed
