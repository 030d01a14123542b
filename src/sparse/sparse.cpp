/*
 * Turns masked-LM logits into sparse vectors, lists of vocabulary index and weight. Two jobs do
 * this: EmbedSparseJob gives one vector per input from its first window, and TextJob merges the
 * windows of one text into a single vector. Both tokenize in their constructors and keep the mask
 * and largest id of each window, which step needs to check the logits and skip padding.
 * window_vector returns entries in ascending index order, and merge_max depends on that order.
 * Requests to /embed_sparse are parsed and validated before a job is built, and their errors use
 * the Tei body format.
 */
#include "src/sparse/sparse.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/engine/engine.h"
#include "src/pipelines/first_window.h"
#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/prompts.h"
#include "src/tok/error.h"
#include "src/tok/tokenize.h"

namespace tavrin::sparse {

using pipelines::ApiError;

namespace {

using Json = nlohmann::json;

// Logits of a window are tokens × vocabulary floats (30,522 per token for BERT's
// vocabulary): a run of the dense routes' 256 padded tokens makes 31 MB.
constexpr std::size_t kMaxRunTokens = pipelines::kMaxRunTokens;
// The shortest possible entry is 23 bytes; sizeof also counts the terminating zero, hence the - 1.
// Commas and brackets are left out, so a size computed from it is a lower bound.
constexpr std::size_t kMinEntryBytes = sizeof(R"({"index":0,"value":0.0})") - 1;

// The largest token id of a window, which the logits must cover.
std::uint32_t largest_id(const tok::Encoding& encoding) {
  // A window without ids yields 0, which still requires the logits to be at least one value wide.
  std::uint32_t out = 0;
  for (const std::uint32_t id : encoding.ids) out = std::max(out, id);
  return out;
}

// A model whose first output is narrower than the vocabulary (token vectors, class
// logits) gives no sparse vector: 500 rather than weights over hidden units.
void check_vocabulary(const ort::ArrayView<const float>& logits, std::uint32_t largest, ApiError::Body errors) {
  // A scalar counts as width 0 and is therefore refused whatever the ids are. Past this check,
  // callers can rely on the logits having a last axis.
  const std::size_t width = logits.ndim() == 0 ? 0 : logits.shape().back();
  // Ids start at 0, so the largest id must be strictly below the width: id 30521 needs 30,522
  // values.
  if (width <= largest) {
    throw ApiError("the model's first output has " + std::to_string(width) +
                       " values per token, fewer than the token ids it was given (up to " + std::to_string(largest) +
                       "); sparse vectors need masked-LM logits over the vocabulary",
                   500, errors);
  }
}

// Builds the errors of the /embed_sparse route. 422 is for input of the wrong form; callers pass
// 413 when a size limit is exceeded.
ApiError validation(std::string message, unsigned status = 422) {
  return ApiError(std::move(message), status, ApiError::Body::Tei);
}

// Treats a field set to null like a missing one. The pointer leads into the given object, so it is
// valid only while that object lives.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Gives the text to put before each input, which may be empty. A prompt name that cannot be
// resolved is thrown as a 422, and a model without prompts is handled as one with an empty map.
std::string prefix_for(const std::optional<std::string>& prompt_name, const ModelConfig& config,
                       ApiError::Body errors) {
  const auto prefix = pipelines::prompt_prefix(prompt_name, std::nullopt,
                                               config.prompts.value_or(std::map<std::string, std::string>{}),
                                               config.default_prompt_name);
  if (const auto* error = std::get_if<pipelines::PromptError>(&prefix)) throw ApiError(error->message, 422, errors);
  return std::get<std::string>(prefix);
}

// POST /embed_sparse: one vector per input's first window.
class EmbedSparseJob : public pipelines::Job {
 public:
  // Tokenizes and checks the whole batch up front, so an unusable input refuses the request before
  // the model runs.
  EmbedSparseJob(EmbedSparseRequest request, const std::vector<std::string>& input_names,
                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& guarded, const ModelConfig& config,
                 std::size_t max_answer_bytes)
      : Job(guarded), request_(std::move(request)), max_answer_bytes_(max_answer_bytes) {
    // Set before prefix_for is called, which receives it, so that a bad prompt name is reported in
    // this route's format too.
    errors = ApiError::Body::Tei;
    own_runs = pipelines::OwnRuns{std::numeric_limits<std::size_t>::max(), kMaxRunTokens, "an input"};
    if (const std::string prefix = prefix_for(request_.prompt_name, config, errors); !prefix.empty()) {
      // Added before tokenizing, so the prefix counts towards the window length and the token
      // limit of the request.
      for (auto& input : request_.inputs) input.insert(0, prefix);
    }
    std::size_t tokens = 0;
    windows.reserve(request_.inputs.size());
    masks_.reserve(request_.inputs.size());
    for (std::size_t i = 0; i < request_.inputs.size(); ++i) {
      std::variant<tok::Encoding, pipelines::TooLong> window;
      try {
        window = pipelines::first_window(request_.inputs[i], tokenizer, request_.truncate);
      } catch (const tok::TokenizerError& e) {
        throw validation("inputs[" + std::to_string(i) + "] cannot be tokenized: " + e.what());
      }
      if (const auto* too_long = std::get_if<pipelines::TooLong>(&window)) {
        throw validation("Input validation error: `inputs` must have less than " + std::to_string(too_long->limit) +
                             " tokens. Given: " + std::to_string(too_long->tokens) + " (inputs[" + std::to_string(i) +
                             "]; send \"truncate\": true to use its first " + std::to_string(too_long->limit) + ")",
                         413);
      }
      auto& encoding = std::get<tok::Encoding>(window);
      // Counts positions with a nonzero mask, so padding does not use up the request's token
      // limit.
      for (const std::uint32_t m : encoding.attention_mask) tokens += m != 0 ? 1 : 0;
      // The running total covers this input and those before it. Checking inside the loop stops a
      // huge batch at the first input that passes the limit, without tokenizing the rest.
      if (tokens > pipelines::kMaxRequestTokens) {
        throw validation("the inputs up to inputs[" + std::to_string(i) + "] already hold " + std::to_string(tokens) +
                             " tokens; at most " + std::to_string(pipelines::kMaxRequestTokens) +
                             " are accepted per request",
                         413);
      }
      windows.push_back(tok::get_dyninputs(encoding, input_names));
      largest_.push_back(largest_id(encoding));
      // The mask is moved out last, after the encoding has been read for the model inputs and the
      // largest id.
      masks_.push_back(std::move(encoding.attention_mask));
    }
    // Without padding settings in the tokenizer, 0 serves as the pad id.
    pad_values = pipelines::pad_values_for(input_names, tokenizer.padding() ? tokenizer.padding()->pad_id : 0);
    // Sized in advance so that step can store by input number, and the answer keeps the order of
    // the inputs whatever the order of the steps.
    vectors_.resize(request_.inputs.size());
  }

  void step(std::size_t k, const ort::ArrayView<const float>& logits) override {
    // Must come before window_vector: class logits also have two dimensions and would pass its
    // shape check, giving weights that belong to no vocabulary entry.
    check_vocabulary(logits, largest_[k], errors);
    vectors_[k] = window_vector(logits, masks_[k]);
    // Each entry takes at least {"index":0,"value":0.0}: an answer past the limit is refused
    // as soon as it is certain, before the vectors of many inputs pile up.
    entries_ += vectors_[k].size();
    // With a limit of 1000 bytes, 43 entries need at least 989 and pass, while 44 need at least
    // 1012 and are refused.
    if (entries_ * kMinEntryBytes > max_answer_bytes_) {
      throw ApiError(pipelines::answer_too_large(max_answer_bytes_), 413, ApiError::Body::Tei);
    }
  }

  // The time taken is ignored, because this route's answer is a bare array with no place for it.
  pipelines::Reply answer(std::uint64_t) override { return pipelines::json_reply(embed_sparse_json(vectors_)); }

 private:
  EmbedSparseRequest request_;
  // One mask per input, at the same index as largest_, vectors_ and the windows; the four must
  // stay in step.
  std::vector<std::vector<std::uint32_t>> masks_;
  std::vector<std::uint32_t> largest_;
  std::vector<SparseVector> vectors_;
  std::size_t max_answer_bytes_;
  // Summed over the inputs handled so far, since the limit applies to the answer as a whole.
  std::size_t entries_ = 0;
};

// /sparse-embeddings: one text over all of its windows, each window run alone.
class TextJob : public pipelines::Job {
 public:
  // Splits the text into windows and keeps a view of it for the answer, so the text must outlive
  // the job.
  TextJob(std::string_view text, const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
          pipelines::GuardedSession& s)
      : Job(s), text_(text) {
    tok::TokenWindows tokenized = metrics::timed_tokenization(
        [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });
    masks_.reserve(tokenized.encodings.size());
    // The masks and largest ids come from the encodings, as take_windows receives just the model
    // inputs. Their index is the window number that step is given.
    for (auto& encoding : tokenized.encodings) {
      largest_.push_back(largest_id(encoding));
      masks_.push_back(std::move(encoding.attention_mask));
    }
    pipelines::take_windows(*this, std::move(tokenized.inputs), input_names, tokenizer);
  }

  void step(std::size_t k, const ort::ArrayView<const float>& logits) override {
    // at() throws if a step arrives for a window that was not recorded, where [] would read past
    // the end.
    check_vocabulary(logits, largest_.at(k), errors);
    vocabulary_ = logits.shape().back();
    // Taking the larger weight per index makes the result independent of where the text was cut
    // into windows and of the order of the steps.
    vector_ = merge_max(vector_, window_vector(logits, masks_.at(k)));
  }

  pipelines::Reply answer(std::uint64_t took) override {
    return pipelines::json_reply(sparse_json(vector_, text_, vocabulary_, windows.size(), took));
  }

 private:
  std::string_view text_;  // the request's, which outlives the job
  std::vector<std::vector<std::uint32_t>> masks_;
  std::vector<std::uint32_t> largest_;
  SparseVector vector_;
  std::size_t vocabulary_ = 0;
};

pipelines::Prepared prepare_query(const pipelines::EncodeQuery& query, const AppState& state) {
  return prepare_text(query.text, state.input_names, *state.tokenizer, state.session());
}

pipelines::Prepared prepare_embed_sparse_route(const pipelines::RouteRequest& request, const AppState& state) {
  auto parsed = parse_embed_sparse(request.content_type, request.body, request.body_too_large);
  // A request that does not parse is answered right here, with no job to run.
  if (auto* error = std::get_if<ApiError>(&parsed)) return {error->reply(), nullptr};
  // The request is moved into the job, which then owns its inputs and needs nothing from the
  // parsed body.
  return prepare_embed_sparse(std::move(std::get<EmbedSparseRequest>(parsed)), state.input_names, *state.tokenizer,
                              state.session(), state.model_config, state.tavrin_config.max_answer_bytes);
}

}  // namespace

// Takes the highest logit of each vocabulary entry over the unmasked tokens and weights it with
// log(1 + x). For logits -1, 3 and 1 the maximum is 3 and the weight about 1.386; an entry with no
// positive logit is left out. The result is in ascending index order without duplicates.
SparseVector window_vector(const ort::ArrayView<const float>& logits, const std::vector<std::uint32_t>& mask) {
  const auto& shape = logits.shape();
  // Accepts [tokens, vocabulary] or the same with a batch of one. A larger batch would put the
  // tokens of several inputs into one vector.
  if (!(shape.size() == 2 || (shape.size() == 3 && shape[0] == 1))) {
    throw ApiError("the model's first output has " + std::to_string(shape.size()) +
                       " dimensions; sparse vectors need masked-LM logits [batch, tokens, vocabulary]",
                   500, ApiError::Body::Tei);
  }
  const std::size_t axis = shape.size() - 1;
  const std::size_t vocabulary = shape[axis];
  // One lane per token: for a shape of [1, 8, 30522] that is 8.
  const std::size_t tokens = logits.lane_count(axis);
  // log(1 + relu(x)) never decreases, so the maximum of the logits gives the
  // maximum of the weights, with one logarithm per entry instead of per token.
  std::vector<float> best(vocabulary, 0.0f);
  // Stops at the shorter of the two, so output positions beyond the mask are ignored and a longer
  // mask does not read past the logits.
  for (std::size_t t = 0; t < tokens && t < mask.size(); ++t) {
    if (mask[t] == 0) continue;
    const ort::ArrayView<const float> lane = logits.lane(axis, t);
    const std::ptrdiff_t stride = lane.strides()[0];
    const float* src = lane.data();
    for (std::size_t v = 0; v < vocabulary; ++v) {
      const float x = src[static_cast<std::ptrdiff_t>(v) * stride];
      // Since best starts at 0, this comparison also does the work of relu. NaN compares false and
      // so is not taken up.
      if (x > best[v]) best[v] = x;
    }
  }
  SparseVector out;
  for (std::size_t v = 0; v < vocabulary; ++v) {
    if (best[v] <= 0.0f) continue;
    const float value = std::log1p(best[v]);
    // An infinite logit would give an infinite weight, which JSON cannot express, so such an entry
    // is dropped.
    if (value > 0.0f && std::isfinite(value)) out.push_back({static_cast<std::uint32_t>(v), value});
  }
  return out;
}

// Merges two lists that must each be in ascending index order without duplicates, and returns one
// of the same kind. (2, 0.5), (7, 1.0) with (7, 1.5), (9, 0.2) gives (2, 0.5), (7, 1.5), (9, 0.2).
SparseVector merge_max(const SparseVector& a, const SparseVector& b) {
  SparseVector out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    // The end of b is tested first so that b[j] is not read past it; the loop condition then
    // guarantees that a still has an entry.
    if (j == b.size() || (i < a.size() && a[i].index < b[j].index)) {
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j].index < a[i].index) {
      out.push_back(b[j++]);
    } else {
      // Both lists hold this index, so one entry is written and both positions advance; moving
      // just one would write the index twice.
      out.push_back({a[i].index, std::max(a[i].value, b[j].value)});
      ++i;
      ++j;
    }
  }
  return out;
}

// Reads the body into a request or returns the first problem found. Fields it does not know are
// ignored, and optional ones that are missing or null keep their defaults.
std::variant<EmbedSparseRequest, ApiError> parse_embed_sparse(std::optional<std::string_view> content_type,
                                                              std::string_view body, bool body_too_large) {
  auto object = pipelines::read_json_object(content_type, body, body_too_large);
  if (auto* error = std::get_if<ApiError>(&object)) {
    // Rebuilds the error in this route's format. Only 413 keeps its status; other reading errors
    // become 422.
    return validation(error->message, error->status == 413 ? 413u : 422u);
  }
  const Json& j = std::get<Json>(object);
  EmbedSparseRequest request;
  const Json* inputs = member(j, "inputs");
  if (inputs == nullptr) return validation("missing field `inputs`: a string or a list of strings");
  if (inputs->is_string()) {
    // A single string is handled as a list of one, so the code after this sees one form.
    request.inputs.push_back(inputs->get<std::string>());
  } else if (inputs->is_array()) {
    if (inputs->empty()) return validation("`inputs` cannot be empty");
    // The count is checked before the strings are copied into the request.
    if (inputs->size() > pipelines::kMaxRequestTexts) {
      return validation("batch size " + std::to_string(inputs->size()) + " > maximum allowed batch size " +
                            std::to_string(pipelines::kMaxRequestTexts),
                        413);
    }
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      const Json& item = (*inputs)[i];
      // Token id lists and nested pairs end here as well, with the position and JSON type of the
      // offending item in the message.
      if (!item.is_string()) {
        return validation("inputs[" + std::to_string(i) + "] is a " + item.type_name() +
                          "; this server takes text only, as a string or a list of strings");
      }
      request.inputs.push_back(item.get<std::string>());
    }
  } else {
    return validation(std::string("`inputs` is a ") + inputs->type_name() + "; expected a string or a list of strings");
  }
  // Runs after both forms have been gathered, so a lone empty string is refused just like one
  // inside a list.
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    if (request.inputs[i].empty()) return validation("inputs[" + std::to_string(i) + "] is an empty string");
  }
  if (const Json* truncate = member(j, "truncate")) {
    if (!truncate->is_boolean()) return validation("`truncate` must be true or false");
    request.truncate = truncate->get<bool>();
  }
  if (const Json* direction = member(j, "truncation_direction")) {
    // Windows are cut where the tokenizer's own truncation cuts them.
    if (!direction->is_string() || (*direction != "Right" && *direction != "right")) {
      return validation("`truncation_direction` must be \"Right\": inputs are cut at their end");
    }
  }
  if (const Json* name = member(j, "prompt_name")) {
    if (!name->is_string()) return validation("`prompt_name` must be a string");
    request.prompt_name = name->get<std::string>();
  }
  return request;
}

// Writes one array per vector, in order. A vector without entries becomes [], so positions still
// match the inputs: one entry (5, 0.5) followed by an empty vector gives
// [[{"index":5,"value":0.5}],[]].
std::string embed_sparse_json(const std::vector<SparseVector>& vectors) {
  std::string out = "[";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    for (std::size_t k = 0; k < vectors[i].size(); ++k) {
      if (k > 0) out += ',';
      out += "{\"index\":";
      pipelines::append_u64(out, vectors[i][k].index);
      out += ",\"value\":";
      pipelines::append_float(out, vectors[i][k].value);
      out += '}';
    }
    out += ']';
  }
  out += ']';
  return out;
}

// Writes indices and weights as two parallel arrays, so indices[k] belongs to values[k] and both
// loops must walk the vector in the same order. The keys are in byte order.
std::string sparse_json(const SparseVector& vector, std::string_view text, std::size_t vocabulary, std::size_t windows,
                        std::uint64_t took) {
  std::string out = "{\"indices\":[";
  for (std::size_t k = 0; k < vector.size(); ++k) {
    if (k > 0) out += ',';
    pipelines::append_u64(out, vector[k].index);
  }
  out += "],\"text\":";
  pipelines::append_json_string(out, text);
  out += ",\"took\":";
  pipelines::append_u64(out, took);
  out += ",\"values\":[";
  for (std::size_t k = 0; k < vector.size(); ++k) {
    if (k > 0) out += ',';
    pipelines::append_float(out, vector[k].value);
  }
  out += "],\"vocabulary_size\":";
  pipelines::append_u64(out, vocabulary);
  out += ",\"windows\":";
  pipelines::append_u64(out, windows);
  out += '}';
  return out;
}

pipelines::Prepared prepare_embed_sparse(EmbedSparseRequest request, const std::vector<std::string>& input_names,
                                         const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                                         const ModelConfig& config, std::size_t max_answer_bytes) {
  // Building the job inside the guard turns what its constructor throws into a reply in the Tei
  // format. The request is moved from within the lambda, so the lambda can be run only once.
  return pipelines::prepare_guarded(
      [&] {
        return pipelines::Prepared{std::nullopt,
                                   std::make_unique<EmbedSparseJob>(std::move(request), input_names, tokenizer, session,
                                                                    config, max_answer_bytes)};
      },
      ApiError::Body::Tei);
}

// A missing or empty text gets a 400, as this route has no demo page. The job keeps a view of the
// text, so the caller must keep the string alive.
pipelines::Prepared prepare_text(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  if (!text || text->empty()) {
    return {ApiError("'text' is required: the text to turn into a sparse vector", 400).reply(), nullptr};
  }
  return {std::nullopt, std::make_unique<TextJob>(*text, input_names, tokenizer, session)};
}

pipelines::Pipeline descriptor() {
  pipelines::Pipeline p;
  p.flag = {"sparse-embeddings", "Enable sparse (SPLADE) embeddings",       nullptr,
            "optimized",         "naver/splade-cocondenser-ensembledistil", "sparse-embeddings"};
  p.routes.push_back(pipelines::both<pipelines::EncodeQuery>("/sparse-embeddings", "get_sparse_embeddings",
                                                             "post_sparse_embeddings", &prepare_query, false));
  // Listed by hand instead of through both(), since this route is served for POST alone and reads
  // its own JSON body.
  p.routes.push_back(pipelines::PipelineRoute{
      "/embed_sparse", {}, "post_embed_sparse", nullptr, &prepare_embed_sparse_route, false, ApiError::Body::Tei});
  return p;
}

}  // namespace tavrin::sparse
