/*
 * Answers embedding, token-vector, classification and model-info requests in the JSON forms of the
 * Hub's embedding server, and puts other pipelines behind the same forms. For the model routes,
 * read_request checks the body, with_prompt prefixes the texts, and the WindowsJob constructor
 * tokenizes them into windows, so bad input is refused before any run. step() then stores the
 * result of window k and answer() joins the stored results in input order. Rewritten wraps another
 * pipeline's job and translates its finished answer, while the /tokenize and /decode wrappers call
 * the existing handler and reshape its reply. Refusals are thrown as error() under prepare_guarded
 * or returned from answer() as replies.
 */
#include "src/tei/tei.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/engine/engine.h"
#include "src/pipelines/first_window.h"
#include "src/pipelines/json_body.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/long_inputs.h"
#include "src/pipelines/pooling.h"
#include "src/pipelines/prompts.h"
#include "src/tok/error.h"
#include "src/tok/tokenize.h"
#include "src/tok/unicode.h"

namespace tavrin::tei {

using Json = nlohmann::json;
using pipelines::ApiError;

// Builds the error without throwing it: checks throw the result, while answer() methods turn it
// into a reply. The type string, such as "Validation" or "Backend", travels in `code`.
ApiError error(unsigned status, std::string message, std::string type) {
  ApiError e(std::move(message), status, ApiError::Body::Tei);
  e.code = std::move(type);
  return e;
}

namespace {

// One text, or a (text, text) pair for /predict.
struct Sequence {
  std::string first;
  // Its presence selects pair encoding in window_of and keeps the input out of the all-windows
  // path.
  std::optional<std::string> second;
};

// One reader fills this for several routes, and a job takes the members it needs. Members a route
// does not use are still checked, so "top_k": 0 sent to /embed is a 422. The initial values are
// what a body gets when it leaves the member out.
struct Request {
  std::vector<Sequence> inputs;
  bool batch = false;  // "inputs" was a list of inputs: the answer is a list of answers
  bool normalize = true;
  bool truncate = false;
  tok::Direction direction = tok::Direction::Right;
  std::optional<std::string> prompt_name;
  std::optional<std::size_t> dimensions;
  bool raw_scores = false;
  std::optional<std::string> function;  // the task protocol's "function_to_apply"
  // Absent means all classes.
  std::optional<std::size_t> top_k;
  // "long_inputs": "mean" (/embed): a longer input as the token-weighted mean of its windows' vectors.
  bool mean_long = false;
};

// A null member counts as absent, so "dimensions": null is the same as not sending it. The pointer
// leads into `object`, which must outlive it.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A member at the top or under "parameters"; the top wins, as the server's own
// clients send it there.
const Json* option(const Json& body, const char* name) {
  // A null at the top does not hide the nested value: {"truncate": null, "parameters":
  // {"truncate": true}} reads as true. A "parameters" that is not an object is ignored rather than
  // refused.
  if (const Json* top = member(body, name)) return top;
  if (const Json* parameters = member(body, "parameters"); parameters && parameters->is_object()) {
    return member(*parameters, name);
  }
  return nullptr;
}

// Leaves `out` untouched when the flag is absent, which is how the defaults in Request survive.
void read_flag(const Json& body, const char* name, bool& out) {
  if (const Json* value = option(body, name)) {
    if (!value->is_boolean()) throw error(422, std::string("`") + name + "` must be true or false");
    out = value->get<bool>();
  }
}

std::optional<std::size_t> read_count(const Json& body, const char* name) {
  const Json* value = option(body, name);
  if (!value) return std::nullopt;
  // The parser marks only non-negative integer literals as unsigned, so -1 and 3.0 are refused
  // along with 0.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() == 0) {
    throw error(422, std::string("`") + name + "` must be a positive integer");
  }
  // Capped at 2^30 before the cast, so a huge number cannot wrap where size_t is narrower. A
  // capped `dimensions` still exceeds a real vector and is refused later; a capped `top_k` simply
  // keeps all classes.
  return static_cast<std::size_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 1u << 30));
}

// `inputs`: a string, or a list of strings. With pairs: [a, b] is one pair and
// [[a, b], ...] a list of them, as the server's /predict reads them.
Request read_request(const pipelines::RouteRequest& route, bool pairs) {
  auto object = pipelines::read_json_object(route.content_type, route.body, route.body_too_large);
  // Rethrown with only the status and message, so the shared reader's refusal comes out in this
  // API's shape.
  if (auto* e = std::get_if<ApiError>(&object)) throw error(e->status, e->message);
  // Refers into `object`; the member pointers taken from it below hold until this function
  // returns, which is why strings are copied into the request.
  const Json& body = std::get<Json>(object);
  Request request;
  const Json* inputs = member(body, "inputs");
  if (!inputs) throw error(422, "`inputs` is missing");
  const auto text = [](const Json& j) -> std::optional<std::string> {
    if (j.is_string()) return j.get<std::string>();
    return std::nullopt;
  };
  const auto pair = [&](const Json& j) -> std::optional<Sequence> {
    if (j.is_array() && j.size() == 2 && j[0].is_string() && j[1].is_string()) {
      return Sequence{j[0].get<std::string>(), j[1].get<std::string>()};
    }
    return std::nullopt;
  };
  // The pair test has to come before the list test. With pairs, ["a","b"] is one input and not a
  // batch, while ["a","b","c"] is a batch of three single texts; without pairs, ["a","b"] is a
  // batch of two.
  if (auto one = text(*inputs)) {
    request.inputs.push_back({std::move(*one), std::nullopt});
  } else if (auto both = pairs ? pair(*inputs) : std::nullopt) {
    request.inputs.push_back(std::move(*both));
  } else if (inputs->is_array()) {
    request.batch = true;
    if (inputs->empty()) throw error(422, "`inputs` cannot be empty", "Empty");
    // Checked before any text is copied out of the body.
    if (inputs->size() > kMaxInputs) {
      throw error(413, "batch size " + std::to_string(inputs->size()) + " > maximum allowed batch size " +
                           std::to_string(kMaxInputs));
    }
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      const Json& item = (*inputs)[i];
      if (auto single = text(item)) {
        request.inputs.push_back({std::move(*single), std::nullopt});
      } else if (auto two = pairs ? pair(item) : std::nullopt) {
        request.inputs.push_back(std::move(*two));
      } else {
        throw error(422,
                    "`inputs[" + std::to_string(i) + "]` must be a string" + (pairs ? " or a pair of strings" : ""));
      }
    }
  } else {
    throw error(422, std::string("`inputs` must be a string or a list of strings") + (pairs ? " or pairs" : ""));
  }
  read_flag(body, "normalize", request.normalize);
  read_flag(body, "truncate", request.truncate);
  read_flag(body, "raw_scores", request.raw_scores);
  if (const Json* direction = option(body, "truncation_direction")) {
    // A value that is not a string becomes the empty name, which matches no direction and falls
    // into the refusal below.
    const std::string name = direction->is_string() ? direction->get<std::string>() : "";
    if (name == "Left" || name == "left") {
      request.direction = tok::Direction::Left;
    } else if (name != "Right" && name != "right") {
      throw error(422, "`truncation_direction` must be \"Left\" or \"Right\"");
    }
  }
  if (const Json* prompt = option(body, "prompt_name")) {
    if (!prompt->is_string()) throw error(422, "`prompt_name` must be a string");
    request.prompt_name = prompt->get<std::string>();
  }
  if (const Json* mode = option(body, "long_inputs")) {
    // JSON equality is false across types, so a number or list here matches neither word and is
    // refused without a separate type check.
    if (*mode == "mean") {
      request.mean_long = true;
    } else if (*mode != "refuse") {
      throw error(422, "`long_inputs` must be \"refuse\" or \"mean\"");
    }
  }
  if (request.mean_long && request.truncate) {
    throw error(422,
                "`truncate` embeds a long input's first window and `long_inputs`: \"mean\" all of them; send one of "
                "them");
  }
  request.dimensions = read_count(body, "dimensions");
  request.top_k = read_count(body, "top_k");
  if (const Json* function = option(body, "function_to_apply")) {
    const std::string name = function->is_string() ? function->get<std::string>() : "";
    if (name != "softmax" && name != "sigmoid" && name != "none") {
      throw error(422, "`function_to_apply` must be \"softmax\", \"sigmoid\" or \"none\"");
    }
    request.function = name;
  }
  return request;
}

// Error messages name the input as the client sent it: `inputs[2]` in a batch, plain `inputs` for
// a lone one.
std::string name_of(const Request& request, std::size_t index) {
  return request.batch ? "`inputs[" + std::to_string(index) + "]`" : "`inputs`";
}

// The first window of a text or pair, cut from the end the request names.
// Without `truncate`, a window longer than the model takes is refused, or
// with `long_ok` answered as none (the caller takes all its windows).
std::optional<tok::Encoding> window_of(const Sequence& input, const tok::Tokenizer& tokenizer, const Request& request,
                                       std::size_t index, bool long_ok) {
  const std::string name = name_of(request, index);
  try {
    // Checked before tokenizing and thrown as a TokenizerError, so the handler below turns it into
    // the same 422 as a failure of the tokenizer itself.
    for (const std::string* text : {&input.first, input.second ? &*input.second : nullptr}) {
      if (text && !tok::unicode::is_valid_utf8(*text)) throw tok::TokenizerError("the text is not valid UTF-8");
    }
    tok::Encoding first = tokenizer.encode_sequence(input.first, 0, tok::OffsetUnit::Bytes);
    std::optional<tok::Encoding> second;
    if (input.second) second = tokenizer.encode_sequence(*input.second, 1, tok::OffsetUnit::Bytes);
    const auto& truncation = tokenizer.truncation();
    const std::size_t added = tokenizer.added_tokens(second.has_value());
    // The texts are encoded without special tokens here, so those are added to the count by hand;
    // post_process puts them in later.
    const std::size_t tokens = first.size() + (second ? second->size() : 0) + added;
    // With a max_length of 16 and two special tokens, 14 text tokens make 16 and pass, while 15
    // make 17 and enter here. Requiring max_length to exceed `added` also keeps the unsigned
    // subtraction in the cut below from wrapping.
    if (truncation && truncation->max_length > added && tokens > truncation->max_length) {
      // The one place that answers none, so the caller may take an empty result to mean a long
      // input whose windows are all wanted.
      if (!request.truncate && long_ok) return std::nullopt;
      if (!request.truncate) {
        // "Less than" is one above the limit, so a window of 128 reads as "less than 129": exactly
        // 128 tokens are accepted.
        throw error(413, name + " must have less than " + std::to_string(truncation->max_length + 1) +
                             " tokens. Given: " + std::to_string(tokens) +
                             ". Send \"truncate\": true to cut it to the model's window");
      }
      // A single text is cut here from the end asked for; a pair as the tokenizer cuts pairs.
      if (!second) first.truncate(truncation->max_length - added, 0, request.direction);
    }
    tok::Encoding window = tokenizer.post_process(std::move(first), std::move(second), true);
    // A pair cut by the tokenizer can carry its further windows here; the jobs use the first one
    // only.
    window.overflowing.clear();
    return window;
  } catch (const tok::TokenizerError& e) {
    throw error(422, name + " cannot be tokenized: " + e.what(), "Tokenizer");
  }
}

// Windows of a job's inputs, counted against the request's token limit.
class WindowsJob : public pipelines::Job {
 protected:
  // With `all_windows`, an input longer than one window gives every window of
  // it (the request's "long_inputs": "mean"); otherwise one window per input.
  WindowsJob(const Request& request, const AppState& state, bool all_windows = false) : Job(state.session()) {
    errors = ApiError::Body::Tei;
    std::uint64_t tokens = 0;
    // Files one window and adds its attended tokens to a total kept over all windows of all
    // inputs. Padding has a zero mask and costs nothing. The limit is tested before the window is
    // stored.
    const auto add = [&](tok::Encoding window, std::size_t input) {
      std::size_t attended = 0;
      for (std::uint32_t m : window.attention_mask) attended += m != 0 ? 1 : 0;
      tokens += attended;
      if (tokens > kMaxRequestTokens) {
        throw error(413, "the inputs hold more than " + std::to_string(kMaxRequestTokens) +
                             " tokens, the most one request takes; send fewer or shorter inputs");
      }
      // Must come before the next line: it builds the model's inputs from the whole window, and
      // the next line moves the attention mask out of it.
      windows.push_back(tok::get_dyninputs(window, state.input_names));
      masks_.push_back(std::move(window.attention_mask));
      owner_.push_back(input);
      attended_.push_back(attended);
    };
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
      // Takes effect only for single texts in a job that asked for all windows. The other jobs
      // leave `all_windows` false, so there a long input without `truncate` is a 413 even when
      // "long_inputs" is "mean".
      const bool whole = all_windows && request.mean_long && !request.inputs[i].second;
      if (auto window = window_of(request.inputs[i], *state.tokenizer, request, i, whole)) {
        add(std::move(*window), i);
        continue;
      }
      // Reached only when window_of answered none, that is, for a text longer than one window; it
      // is encoded again, this time into all its windows.
      std::vector<tok::Encoding> all;
      try {
        all = pipelines::all_windows(request.inputs[i].first, *state.tokenizer);
      } catch (const tok::TokenizerError& e) {
        throw error(422, name_of(request, i) + " cannot be tokenized: " + e.what(), "Tokenizer");
      }
      // A limit per input, tested before any of its windows is filed; the token total in `add`
      // still applies across the request.
      if (all.size() > pipelines::kMaxInputWindows) {
        throw error(413, name_of(request, i) + " makes " + std::to_string(all.size()) + " windows; at most " +
                             std::to_string(pipelines::kMaxInputWindows) + " are embedded per input");
      }
      for (auto& window : all) add(std::move(window), i);
    }
    pad_values = pipelines::pad_values_for(state.input_names,
                                           state.tokenizer->padding() ? state.tokenizer->padding()->pad_id : 0);
  }

  // Lets step() use axes 1 and 2 by number; a model that already pools its tokens into [batch,
  // hidden] is refused here.
  static void need_tokens(const ort::ArrayView<const float>& output) {
    if (output.ndim() < 3) {
      throw error(500,
                  "the model's first output has " + std::to_string(output.ndim()) +
                      " dimensions; vectors need [batch, tokens, hidden]",
                  "Backend");
    }
  }

  // Runs parallel to `windows`, `owner_` and `attended_`: entry k of each describes the same
  // window, so they must grow together, as `add` makes them. step() uses the mask to tell a
  // window's tokens from padding.
  std::vector<std::vector<std::uint32_t>> masks_;
  std::vector<std::size_t> owner_;     // the input of each window, in order
  std::vector<std::size_t> attended_;  // each window's attended tokens
};

// Scales to unit length; a zero vector stays as it is.
void unit_length(std::vector<float>& v) {
  // Summed in double because squares leave float's range early: 1e20 squared is 1e40, past the
  // float limit of about 3.4e38. For {3, 4} the sum is 25, the scale 0.2 and the result {0.6,
  // 0.8}.
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum <= 0) return;
  const float scale = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= scale;
}

void append_vector(std::string& out, const std::vector<float>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    pipelines::append_float(out, v[i]);
  }
  out += ']';
}

// The model's prompt of that name before every input.
Request with_prompt(Request request, const ModelConfig& config) {
  const auto prefix = pipelines::prompt_prefix(request.prompt_name, std::nullopt,
                                               config.prompts.value_or(std::map<std::string, std::string>{}),
                                               config.default_prompt_name);
  if (const auto* e = std::get_if<pipelines::PromptError>(&prefix)) throw error(422, e->message);
  // Added before tokenizing, so the prompt's tokens count toward the window and the request limit.
  // In a pair only the first text gets it.
  if (const auto& text = std::get<std::string>(prefix); !text.empty()) {
    for (auto& input : request.inputs) input.first.insert(0, text);
  }
  return request;
}

// POST /embed: one pooled vector per input's first window, sharing padded runs
// as /v1/embeddings' do; with "long_inputs": "mean", a longer input's windows
// averaged by their tokens.
class EmbedJob : public WindowsJob {
 public:
  EmbedJob(const Request& request, const AppState& state)
      : WindowsJob(request, state, true),
        inputs_(request.inputs.size()),
        normalize_(request.normalize),
        dimensions_(request.dimensions) {
    own_runs = pipelines::OwnRuns{std::numeric_limits<std::size_t>::max(), kMaxRunTokens, "a text"};
    const auto options = pipelines::pooling_options(state.model_config.pooling, state.model_config.normalize);
    if (const auto* chosen = std::get_if<pipelines::PoolingOptions>(&options)) pooling_ = *chosen;
    // Cutting a unit vector would leave it too short: {0.6, 0.8} cut to one value has length 0.6.
    // So pooling gives raw vectors and answer() scales them at the end.
    pooling_.normalize = false;  // after the cut to `dimensions`, if asked
    // Sized up front so that step() can store by window number, in whatever order the results
    // arrive.
    vectors_.resize(windows.size());
  }

  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    need_tokens(output);
    auto vector = pipelines::pool(output, masks_[k], pooling_);
    if (auto* e = std::get_if<pipelines::InferenceError>(&vector)) throw error(500, e->message, "Backend");
    vectors_[k] = std::move(std::get<std::vector<float>>(vector));
  }

  // For each input, joins its windows, cuts to `dimensions`, scales if asked and prints. It moves
  // the vectors out of the job, so it can run once only.
  pipelines::Reply answer(std::uint64_t) override {
    std::string out = "[";
    for (std::size_t i = 0, k = 0; i < inputs_; ++i) {
      // Windows were filed input by input, so those of input i are neighbours. With owner_ {0, 1,
      // 1, 2} the ranges [k, end) are [0, 1), [1, 3) and [3, 4).
      std::size_t end = k;
      while (end < owner_.size() && owner_[end] == i) ++end;
      // A lone window skips the mean and keeps its pooled vector, which is still unscaled at this
      // point.
      std::vector<float> v = end - k == 1 ? std::move(vectors_[k]) : mean_of(k, end);
      k = end;
      // The vector's length is known only from the model's output, so this request error is found
      // after the run and returned as a 400.
      if (dimensions_) {
        if (*dimensions_ > v.size()) {
          return error(400, "`dimensions` is " + std::to_string(*dimensions_) + "; the model's vectors have " +
                                std::to_string(v.size()) + " values")
              .reply();
        }
        v.resize(*dimensions_);
      }
      // Needed even after mean_of, which already returns unit length when normalizing, because the
      // cut above may have shortened the vector.
      if (normalize_) unit_length(v);
      if (i > 0) out += ',';
      append_vector(out, v);
    }
    out += ']';
    return pipelines::json_reply(std::move(out));
  }

 private:
  // Windows [from, to) of one input: the token-weighted mean of their unit vectors at
  // unit length, as /v1/embeddings' "long_inputs"; with normalize false, of the
  // pooled vectors as they are, unscaled.
  std::vector<float> mean_of(std::size_t from, std::size_t to) {
    const auto begin = static_cast<std::ptrdiff_t>(from);
    const auto end = static_cast<std::ptrdiff_t>(to);
    // Moves the vectors instead of copying them, leaving those entries of `vectors_` empty;
    // answer() does not visit them again.
    pipelines::Rows part(std::make_move_iterator(vectors_.begin() + begin),
                         std::make_move_iterator(vectors_.begin() + end));
    const std::vector<std::size_t> weights(attended_.begin() + begin, attended_.begin() + end);
    // Unit length first, so that a window's influence comes from its token count and not from how
    // long its pooled vector happens to be. With 100 and 50 attended tokens the first window
    // counts twice as much as the second.
    if (normalize_) {
      for (auto& v : part) unit_length(v);
    }
    return pipelines::token_weighted_mean(part, weights, normalize_);
  }

  std::size_t inputs_;
  bool normalize_;
  std::optional<std::size_t> dimensions_;
  pipelines::PoolingOptions pooling_;
  pipelines::Rows vectors_;
};

// POST /embed_all: every token's vector of each input's first window, padding left out.
class EmbedAllJob : public WindowsJob {
 public:
  EmbedAllJob(const Request& request, const AppState& state) : WindowsJob(request, state) {
    own_runs = pipelines::OwnRuns{std::numeric_limits<std::size_t>::max(), kMaxRunTokens, "a text"};
    tokens_.resize(windows.size());
  }

  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    need_tokens(output);
    // A window sharing a run may come back padded to a longer one. With a mask of 5 entries and 9
    // output rows only the first 5 rows are read.
    const std::size_t count = std::min(output.shape()[1], masks_[k].size());
    for (std::size_t t = 0; t < count; ++t) {
      if (masks_[k][t] == 0) continue;
      // Lanes along the last axis are numbered over the axes before it, so with a single batch
      // entry lane t is token t.
      const ort::ArrayView<const float> lane = output.lane(2, t);
      std::vector<float> v(lane.shape()[0]);
      // Steps by the lane's stride, so the values need not lie next to each other in memory.
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = lane.data()[static_cast<std::ptrdiff_t>(i) * lane.strides()[0]];
      tokens_[k].push_back(std::move(v));
    }
  }

  // Prints three levels: inputs, their tokens, the values of a token. This job gives one window
  // per input, so window k is input k and no owner lookup is needed.
  pipelines::Reply answer(std::uint64_t) override {
    std::string out = "[";
    for (std::size_t k = 0; k < tokens_.size(); ++k) {
      if (k > 0) out += ',';
      out += '[';
      for (std::size_t t = 0; t < tokens_[k].size(); ++t) {
        if (t > 0) out += ',';
        append_vector(out, tokens_[k][t]);
      }
      out += ']';
    }
    out += ']';
    return pipelines::json_reply(std::move(out));
  }

 private:
  std::vector<pipelines::Rows> tokens_;
};

// POST /predict: the class scores of each input's first window, best first.
// Softmax over several classes, the logistic of a single one (a cross-encoder's
// score); raw_scores (or "function_to_apply": "none") the logits as they are.
class PredictJob : public WindowsJob {
 public:
  PredictJob(const Request& request, const AppState& state)
      : WindowsJob(request, state),
        batch_(request.batch),
        top_k_(request.top_k),
        labels_(state.model_config.labels.value_or(std::vector<std::string>{})) {
    // `raw_scores` wins over "function_to_apply": with both true and "softmax" the logits stay as
    // they are. The empty name leaves the choice to step().
    function_ = request.raw_scores ? "none" : request.function.value_or("");
    scores_.resize(windows.size());
  }

  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    if (output.ndim() != 2 || output.shape()[0] != 1) {
      throw error(500, "the model's first output is not [batch, classes]; /predict needs a classifier", "Backend");
    }
    const ort::ArrayView<const float> lane = output.lane(1, 0);
    std::vector<float> logits(lane.shape()[0]);
    for (std::size_t i = 0; i < logits.size(); ++i) {
      logits[i] = lane.data()[static_cast<std::ptrdiff_t>(i) * lane.strides()[0]];
    }
    // Decided here because the class count is known only from the output. A softmax over a single
    // logit would be 1 whatever the logit, hence the sigmoid.
    const std::string function = function_.empty() ? (logits.size() == 1 ? "sigmoid" : "softmax") : function_;
    if (function == "sigmoid") {
      for (float& x : logits) x = 1.0f / (1.0f + std::exp(-x));
    } else if (function == "softmax") {
      // Subtracting the largest logit leaves the result unchanged and keeps each exponent at or
      // below 0, so nothing overflows. Logits {1000, 1001} become {0.368, 1}, then about {0.269,
      // 0.731}.
      const float top = *std::max_element(logits.begin(), logits.end());
      float sum = 0;
      for (float& x : logits) sum += (x = std::exp(x - top));
      for (float& x : logits) x /= sum;
    }
    scores_[k] = std::move(logits);
  }

  pipelines::Reply answer(std::uint64_t) override {
    std::string out;
    // A lone input prints [{...}] and a batch [[{...}], ...], even a batch of one. EmbedJob
    // differs: it prints a list of vectors for a lone input too.
    if (batch_) out += '[';
    for (std::size_t k = 0; k < scores_.size(); ++k) {
      if (k > 0) out += ',';
      const auto& scores = scores_[k];
      // Sorts class numbers instead of scores, so the label can still be found afterwards. Scores
      // {0.2, 0.7, 0.1} give the order {1, 0, 2}, and a top_k of 1 keeps {1}. The stable sort
      // leaves equal scores in class order.
      std::vector<std::size_t> order(scores.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
      if (top_k_ && *top_k_ < order.size()) order.resize(*top_k_);
      out += '[';
      for (std::size_t n = 0; n < order.size(); ++n) {
        if (n > 0) out += ',';
        out += "{\"score\":";
        pipelines::append_float(out, scores[order[n]]);
        out += ",\"label\":";
        // A class beyond the configured labels gets a made-up name: class 3 with two labels prints
        // as "LABEL_3".
        pipelines::append_json_string(out, order[n] < labels_.size() ? labels_[order[n]]
                                                                     : "LABEL_" + std::to_string(order[n]));
        out += '}';
      }
      out += ']';
    }
    if (batch_) out += ']';
    return pipelines::json_reply(std::move(out));
  }

 private:
  bool batch_;
  std::optional<std::size_t> top_k_;
  std::vector<std::string> labels_;
  std::string function_;
  pipelines::Rows scores_;
};

// Reading, prefixing and tokenizing all happen inside the guarded call, so whatever they throw is
// handled in one place. The request dies when the lambda returns, which is why the job
// constructors copy the members they need later.
template <class J, bool kPairs>
pipelines::Prepared prepare(const pipelines::RouteRequest& route, const AppState& state) {
  return pipelines::prepare_guarded(
      [&] {
        Request request = with_prompt(read_request(route, kPairs), state.model_config);
        return pipelines::Prepared{std::nullopt, std::make_unique<J>(request, state)};
      },
      ApiError::Body::Tei);
}

pipelines::Prepared info(const pipelines::RouteRequest&, const AppState& state) {
  const auto& config = state.model_config;
  Json out;
  out["model_id"] = config.name;
  out["model_sha"] = nullptr;
  out["model_dtype"] = "float32";
  // Configured labels are what makes a model a classifier here; without them it is described as an
  // embedding model.
  if (config.labels && !config.labels->empty()) {
    Json id2label = Json::object();
    Json label2id = Json::object();
    for (std::size_t i = 0; i < config.labels->size(); ++i) {
      id2label[std::to_string(i)] = (*config.labels)[i];
      // Two classes with the same label share one key, and the higher class number stays.
      label2id[(*config.labels)[i]] = i;
    }
    out["model_type"] = {{"classifier", {{"id2label", id2label}, {"label2id", label2id}}}};
  } else {
    out["model_type"] = {{"embedding", {{"pooling", config.pooling.value_or("mean")}}}};
  }
  const auto& truncation = state.tokenizer->truncation();
  // The tokenizer's limit comes first because it is the one window_of enforces; the model's
  // position count stands in when no truncation is set.
  out["max_input_length"] = truncation ? truncation->max_length : config.max_position_embeddings;
  out["max_client_batch_size"] = kMaxInputs;
  out["max_batch_tokens"] = kMaxRequestTokens;
  out["max_concurrent_requests"] = 512;
  out["tokenization_workers"] = 1;
  out["version"] = TAVRIN_VERSION;
  if (config.prompts) out["prompts"] = *config.prompts;
  return {pipelines::json_reply(out.dump()), nullptr};
}

// Fills the POST half of a row, a name and a handler, and leaves the GET half empty; get_row does
// the reverse. The values are positional, so a change to the member order of PipelineRoute has to
// be followed in both.
pipelines::PipelineRoute post_row(std::string_view path, std::string_view name, pipelines::Prepare prepare,
                                  bool batchable) {
  return pipelines::PipelineRoute{path, {}, name, nullptr, std::move(prepare), batchable, ApiError::Body::Tei};
}

pipelines::PipelineRoute get_row(std::string_view path, std::string_view name, pipelines::Prepare prepare) {
  return pipelines::PipelineRoute{path, name, {}, std::move(prepare), nullptr, false, ApiError::Body::Tei};
}

// The message of a pipeline's refusal, whatever its shape.
std::string message_of(const pipelines::Reply& reply) {
  // Parses without exceptions. A body that is not JSON, or has neither form of "error", is passed
  // on as plain text, and an empty one gets a fixed sentence.
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("error")) {
    const Json& e = body["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  }
  return reply.body.empty() ? "the request was refused" : reply.body;
}

// A pipeline's own job, answered in the task protocol's shape: its runs as they
// are, its JSON answer rewritten.
class Rewritten : public pipelines::Job {
 public:
  using Rewrite = std::function<pipelines::Reply(const Json& answer)>;
  // The base is initialized before the members, so `inner->session` is read while `inner` still
  // owns the job; the move into `inner_` comes after.
  Rewritten(std::unique_ptr<Job> inner, Rewrite rewrite)
      : Job(inner->session), inner_(std::move(inner)), rewrite_(std::move(rewrite)) {
    // The engine reads the windows here; the inner job keeps its own for its answer.
    windows = inner_->windows;
    // These settings live in the wrapper as well, since the wrapper is the job handed on. A new
    // setting in Job that affects runs has to be copied here too.
    pad_values = inner_->pad_values;
    own_runs = inner_->own_runs;
    start = inner_->start;
    errors = ApiError::Body::Tei;
  }

  // The windows were copied in order, so k means the same window to the inner job. Its errors keep
  // their status and message and gain this API's type: "Backend" from 500 up, "Validation" below.
  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    try {
      inner_->step(k, output);
    } catch (const ApiError& e) {
      throw error(e.status, e.message, e.status >= 500 ? "Backend" : "Validation");
    }
  }
  void run(ort::Session& on) override {
    try {
      inner_->run(on);
    } catch (const ApiError& e) {
      throw error(e.status, e.message, e.status >= 500 ? "Backend" : "Validation");
    }
  }
  // The rewrite sees only a parsed body of a 200 answer; a refusal or unreadable JSON becomes an
  // error reply first.
  pipelines::Reply answer(std::uint64_t took) override {
    pipelines::Reply reply = inner_->answer(took);
    if (reply.status != 200) return error(reply.status, message_of(reply), "Backend").reply();
    const Json body = Json::parse(reply.body, nullptr, false);
    if (body.is_discarded()) return error(500, "the pipeline's answer cannot be read", "Backend").reply();
    return rewrite_(body);
  }

 private:
  std::unique_ptr<Job> inner_;
  Rewrite rewrite_;
};

// Our body for the pipeline's row, and how its answer becomes the task's.
struct Translated {
  Json body;
  Rewritten::Rewrite rewrite;
};
using Translate = Translated (*)(const Json& inputs, const AppState& state);

// The handler keeps a reference to `row`, not a copy, and uses it on each request.
pipelines::Prepare task(const pipelines::PipelineRoute& row, Translate translate) {
  return [&row, translate](const pipelines::RouteRequest& route, const AppState& state) {
    return pipelines::prepare_guarded(
        [&] {
          auto object = pipelines::read_json_object(route.content_type, route.body, route.body_too_large);
          if (auto* e = std::get_if<ApiError>(&object)) throw error(e->status, e->message);
          const Json* inputs = member(std::get<Json>(object), "inputs");
          if (!inputs) throw error(422, "`inputs` is missing");
          Translated translated = translate(*inputs, state);
          // `ours` only views this string, so it has to stay in scope until row.post returns. The
          // content type is fixed because the body was rebuilt as JSON.
          const std::string body = translated.body.dump();
          pipelines::RouteRequest ours{route.query, std::string_view("application/json"), body, false};
          pipelines::Prepared prepared = row.post(ours, state);
          if (prepared.reply) {
            // A finished 200 without a job means the pipeline found nothing to run, which this API
            // reports as empty input.
            if (prepared.reply->status == 200) throw error(422, "`inputs` cannot be empty", "Empty");
            throw error(prepared.reply->status, message_of(*prepared.reply));
          }
          return pipelines::Prepared{std::nullopt, std::make_unique<Rewritten>(std::move(prepared.job),
                                                                               std::move(translated.rewrite))};
        },
        ApiError::Body::Tei);
  };
}

// {"inputs": text} -> [{"entity_group","score","word","start","end"}], offsets in characters.
Translated token_classification(const Json& inputs, const AppState&) {
  if (!inputs.is_string() || inputs.get_ref<const std::string&>().empty()) {
    throw error(422, "`inputs` must be a non-empty string");
  }
  return {Json{{"text", inputs}}, [](const Json& answer) {
            Json out = Json::array();
            for (const auto& entity : answer.value("entities", Json::array())) {
              // Renames the members and splits the offset pair: "label" LOC, "text" Paris and
              // "offset" [0, 5] become entity_group LOC, word Paris, start 0 and end 5. An answer
              // without "entities" gives an empty list.
              out.push_back({{"entity_group", entity["label"]},
                             {"score", entity["score"]},
                             {"word", entity["text"]},
                             {"start", entity["offset"][0]},
                             {"end", entity["offset"][1]}});
            }
            return pipelines::json_reply(out.dump());
          }};
}

// {"inputs": {"question", "context"}} -> {"answer","score","start","end"}, where
// start and end are the answer's characters in the context.
Translated question_answering(const Json& inputs, const AppState& state) {
  const auto text = [&](const char* name) {
    // Inputs that are not an object take the same path as a missing member, so a plain string is
    // refused with a message naming `inputs.question`.
    const Json* value = inputs.is_object() ? member(inputs, name) : nullptr;
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) {
      throw error(422, std::string("`inputs.") + name + "` must be a non-empty string");
    }
    return value->get<std::string>();
  };
  std::string question = text("question");
  std::string context = text("context");
  Json body{{"question", question}, {"context", context}};
  // The rewrite runs after this function has returned, so the lambda holds the tokenizer handle
  // and both texts itself. `body` was built from the texts before they are moved.
  auto tokenizer = state.tokenizer;
  return {std::move(body),
          [tokenizer, question = std::move(question), context = std::move(context)](const Json& answer) {
            // The answer's token positions in the pair's first window, as characters of the context.
            std::uint64_t start = 0, end = 0;
            try {
              // Encoded once more because the pipeline's answer gives token positions; offsets in
              // Chars turn them into character positions. Tokens at (4, 9) and (10, 15) give start
              // 4 and end 15.
              const tok::Encoding pair = tokenizer->encode_pair(question, context, tok::OffsetUnit::Chars);
              // A missing position reads as 0 and one past the end as the last token: 12 with 10
              // offsets becomes 9.
              const auto at = [&](const char* name) {
                return std::min<std::size_t>(answer.value(name, std::size_t{0}),
                                             pair.offsets.empty() ? 0 : pair.offsets.size() - 1);
              };
              if (!pair.offsets.empty()) {
                start = pair.offsets[at("start_idx")].first;
                // Held at or above the start, so a start of 20 with an end of 15 gives an empty
                // span at 20 and not a negative one.
                end = std::max<std::uint64_t>(start, pair.offsets[at("end_idx")].second);
              }
            } catch (const std::exception&) {
              // The pipeline already encoded this pair; offsets stay 0 if it cannot be again.
            }
            Json out{{"answer", answer.value("answer", "")},
                     {"score", answer.value("score", 0.0)},
                     {"start", start},
                     {"end", end}};
            return pipelines::json_reply(out.dump());
          }};
}

// The top-level member `name` of a JSON body, where the body is such an object.
std::optional<Json> body_member(const pipelines::RouteRequest& route, const char* name) {
  // A cheap text search first, so bodies without the name are not parsed an extra time. The name
  // may also appear nested or inside a text; the check after parsing settles that. The whole body
  // is returned, so callers can read neighbouring members too.
  if (route.body_too_large || route.body.find(std::string("\"") + name + "\"") == std::string_view::npos) return {};
  const Json body = Json::parse(route.body, nullptr, false);
  if (!body.is_object() || !body.contains(name)) return {};
  return body;
}

// Our reader's answer for `body`, or its refusal in this API's shape.
Json ask(const pipelines::Prepare& ours, const pipelines::RouteRequest& route, const AppState& state,
         const Json& body) {
  // Must live until the reply is complete, since `request` views it.
  const std::string text = body.dump();
  pipelines::RouteRequest request{route.query, route.content_type, text, false};
  pipelines::Prepared prepared = ours(request, state);
  pipelines::Reply reply = prepared.reply ? std::move(*prepared.reply) : engine::complete(std::move(prepared));
  // A 400 from our own handler becomes the 422 this API uses for bad members; other statuses pass
  // through.
  if (reply.status != 200) throw error(reply.status == 400 ? 422u : reply.status, message_of(reply));
  return Json::parse(reply.body);
}

// The answer of a body in this API's form; one over --max-answer-bytes is refused in
// its shape here, since the row also serves our own bodies and answers their errors in theirs.
pipelines::Prepared within_limit(const Json& out, const AppState& state) {
  std::string body = out.dump();
  const std::size_t limit = state.tavrin_config.max_answer_bytes;
  if (body.size() > limit) throw error(413, pipelines::answer_too_large(limit));
  return pipelines::Prepared{pipelines::json_reply(std::move(body)), nullptr};
}

pipelines::Prepare tokenize_inputs(pipelines::Prepare ours) {
  return [ours = std::move(ours)](const pipelines::RouteRequest& route, const AppState& state) {
    auto body = body_member(route, "inputs");
    // Without "inputs", and also for a body that cannot be parsed, the original handler answers
    // unchanged.
    if (!body) return ours(route, state);
    return pipelines::prepare_guarded(
        [&] {
          // Brings in the checks and the prompt handling of the model routes, including the batch
          // limit. Pairs are off, so ["a","b"] is two texts.
          Request request = with_prompt(read_request(route, false), state.model_config);
          Json texts = Json::array();
          for (auto& input : request.inputs) texts.push_back(std::move(input.first));
          Json asked{{"texts", std::move(texts)}};
          // Passed on as sent and left to our own reader to judge; a null is dropped.
          if (const Json* special = member(*body, "add_special_tokens")) asked["add_special_tokens"] = *special;
          Json out = Json::array();
          // One list per input, so a lone string also comes back as a list holding one list.
          for (auto& one : ask(ours, route, state, asked)) out.push_back(std::move(one["tokens"]));
          return within_limit(out, state);
        },
        ApiError::Body::Tei);
  };
}

pipelines::Prepare decode_lists(pipelines::Prepare ours) {
  return [ours = std::move(ours)](const pipelines::RouteRequest& route, const AppState& state) {
    // Only a list whose first element is a list is handled here. The tests run from left to right,
    // so element 0 is looked at only once the array is known to be non-empty.
    auto body = body_member(route, "ids");
    // A flat list of ids is our own request, answered as it always was.
    if (!body || !(*body)["ids"].is_array() || (*body)["ids"].empty() || !(*body)["ids"][0].is_array()) {
      return ours(route, state);
    }
    return pipelines::prepare_guarded(
        [&] {
          Json out = Json::array();
          const Json& lists = (*body)["ids"];
          if (lists.size() > kMaxInputs) throw error(413, "more than " + std::to_string(kMaxInputs) + " lists of ids");
          // One call per list, in order. A refusal for any of them throws and ends the request, so
          // no partial answer is sent.
          for (const Json& ids : lists) {
            Json asked{{"ids", ids}};
            if (const Json* skip = member(*body, "skip_special_tokens")) asked["skip_special_tokens"] = *skip;
            out.push_back(ask(ours, route, state, asked)["text"]);
          }
          return within_limit(out, state);
        },
        ApiError::Body::Tei);
  };
}

}  // namespace

// Wraps the POST handlers of two paths and passes the other rows through as they were. The wrapper
// owns the old handler, which still answers bodies in our own form.
std::vector<pipelines::PipelineRoute> with_inputs(std::vector<pipelines::PipelineRoute> rows) {
  for (auto& row : rows) {
    if (!row.post) continue;
    if (row.path == "/tokenize") row.post = tokenize_inputs(std::move(row.post));
    if (row.path == "/decode") row.post = decode_lists(std::move(row.post));
  }
  return rows;
}

// The returned handlers refer to the rows inside `table`, so the table must stay alive and in
// place for as long as they are used.
std::vector<pipelines::PipelineRoute> task_routes(const std::vector<pipelines::Pipeline>& table) {
  std::vector<pipelines::PipelineRoute> out;
  for (const auto& pipeline : table) {
    for (const auto& row : pipeline.routes) {
      if (!row.post) continue;
      if (row.path == "/token-classification") {
        out.push_back(post_row("/tasks/token-classification", "post_task_token_classification",
                               task(row, &token_classification), false));
      } else if (row.path == "/question-answering") {
        out.push_back(post_row("/tasks/question-answering", "post_task_question_answering",
                               task(row, &question_answering), false));
      }
    }
  }
  return out;
}

// Only /predict reads pairs. /health answers 200 with an empty body and no job, so it does not
// wait for the model or test it.
std::vector<pipelines::PipelineRoute> routes() {
  return {
      post_row("/embed", "post_tei_embed", &prepare<EmbedJob, false>, true),
      post_row("/embed_all", "post_tei_embed_all", &prepare<EmbedAllJob, false>, true),
      post_row("/predict", "post_tei_predict", &prepare<PredictJob, true>, true),
      get_row("/info", "get_tei_info", &info),
      get_row("/health", "get_tei_health",
              [](const pipelines::RouteRequest&, const AppState&) {
                return pipelines::Prepared{pipelines::Reply{200, "", ""}, nullptr};
              }),
  };
}

}  // namespace tavrin::tei
