/*
 * Turns a model's class scores per token into named entities and serves them as a pipeline route.
 * A job tokenizes the text into windows when it is built, keeps each window's offsets, and groups
 * the scores of window k against offsets k when `step` is called for it. The entities of all
 * windows gather in one result, which `answer` moves into the JSON reply. Offsets count
 * characters, so the text is indexed once and entity texts are cut through that index.
 */
#include "src/tokenclassification/tokenclassification.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "src/engine/engine.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/utf8.h"
#include "src/tok/tokenize.h"
#include "src/tokenclassification/page.h"

namespace tavrin::tokenclassification {

CharText::CharText(std::string_view text) : text_(text) {
  bounds_.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    bounds_.push_back(i);
    // A stray byte counts as one character; the tokenizer refuses such text anyway.
    i += std::max<std::size_t>(1, pipelines::utf8_sequence_length(text, i));
  }
  // The closing bound lets `slice` read `bounds_[end]` when `end` equals `size()`. For "é Ada" the
  // bounds are 0, 2, 3, 4, 5, 6, so characters [2, 5) are bytes 3 to 6, "Ada".
  bounds_.push_back(text.size());
}

std::string_view CharText::slice(std::size_t start, std::size_t end) const {
  // Both ends are clamped before they index `bounds_`. The result is a view into the original text
  // and stays valid only as long as that text does.
  start = std::min(start, size());
  end = std::min(end, size());
  if (end <= start) return {};
  return text_.substr(bounds_[start], bounds_[end] - bounds_[start]);
}

// `stride` counts floats, not bytes, and the returned index is the class number, not the position
// in memory. If no value beats the starting score, class 0 is returned with -999.
BestClass best_class(const float* lane, std::size_t width, std::ptrdiff_t stride) {
  BestClass best;
  for (std::size_t i = 0; i < width; ++i) {
    const float value = lane[static_cast<std::ptrdiff_t>(i) * stride];
    if (value > best.score) best = {i, value};
  }
  return best;
}

std::optional<InferenceError> group_entities(const ort::ArrayView<const float>& output,
                                             const std::vector<tok::Offsets>& offsets,
                                             const std::vector<NamedEntity>& named_entities, const CharText& text,
                                             std::vector<EntityResponseItem>& out) {
  if (output.ndim() < 2) {
    return InferenceError{"the model's first output has " + std::to_string(output.ndim()) +
                          " dimensions; token classification needs one lane of class scores per token"};
  }
  const std::size_t axis = output.ndim() - 1;
  const std::size_t width = output.shape()[axis];
  const std::size_t lanes = output.lane_count(axis);
  // Each lane reads `offsets[t]`, so more lanes than offsets would run past the vector. Fewer
  // lanes are accepted, and the remaining offsets are ignored.
  if (lanes > offsets.size()) {
    return InferenceError{"the model gave " + std::to_string(lanes) + " token lanes for a window of " +
                          std::to_string(offsets.size()) + " tokens"};
  }
  // In standard layout the lanes lie one after another, so lane t starts at t * width and no lane
  // view has to be built.
  const bool dense = output.is_standard_layout();

  std::size_t start = 0;
  std::size_t previous_end = 0;
  // Before the first token the previous class is 0. If label 0 names an entity, a first token
  // outside any entity therefore emits an empty one at 0,0 with score 0.
  std::size_t previous_class = 0;
  std::size_t entity_class = 0;
  float entity_score = 0.0f;
  for (std::size_t t = 0; t < lanes; ++t) {
    BestClass best;
    if (dense) {
      best = best_class(output.data() + t * width, width, 1);
    } else {
      const auto lane = output.lane(axis, t);
      best = best_class(lane.data(), width, lane.strides()[0]);
    }
    // This check must come before both lookups below. With an empty label list even the initial
    // `previous_class` of 0 has no name, and the first lane already fails here. An error in a
    // later lane leaves the entities appended before it in `out`.
    if (best.index >= named_entities.size()) {
      return InferenceError{"the model chose class " + std::to_string(best.index) + " but config.json names " +
                            std::to_string(named_entities.size()) + " labels"};
    }
    const NamedEntity& current = named_entities[best.index];
    const NamedEntity& previous = named_entities[previous_class];
    const auto [token_start, token_end] = offsets[t];
    if (!current.entity) {
      // Only an outside token emits an entity. The label comes from the token just before it,
      // while id and score come from the last begin token that opened an entity.
      if (previous.entity) {
        EntityResponseItem item;
        item.text = std::string(text.slice(start, previous_end));
        item.label = previous.label;
        item.id = entity_class;
        item.score = entity_score;
        item.offset = {start, previous_end};
        out.push_back(std::move(item));
      }
      // An inside token never moves the start, so one that follows without a begin yields an
      // entity that includes this outside token: "the" at 0-3, then "Ada" inside at 4-7, gives
      // 0-7.
      start = token_start;
    } else if (current.begin) {
      // A begin right after a begin of the same label extends the entity and keeps the first
      // score. Any other begin replaces the open entity without emitting it, unless its token lies
      // before the current start.
      const bool continues = previous.begin && previous.label == current.label;
      if (!continues && token_start >= start) {
        entity_score = best.score;
        entity_class = best.index;
        start = token_start;
      }
    }
    previous_end = token_end;
    previous_class = best.index;
  }
  return std::nullopt;
}

namespace {

// The job holds a view of the text and a reference to the labels, so both must outlive it.
class EntitiesJob : public pipelines::Job {
 public:
  EntitiesJob(std::string_view text, const std::vector<std::string>& input_names,
              const std::vector<NamedEntity>& named_entities, const tok::Tokenizer& tokenizer,
              pipelines::GuardedSession& s)
      : Job(s), text_(text), chars_(text), named_entities_(named_entities) {
    tok::TokenWindows tokenized = metrics::timed_tokenization(
        [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });
    // The offsets are moved out first because the windows' inputs are handed over below; `step`
    // later finds them by window number.
    offsets_.reserve(tokenized.encodings.size());
    for (auto& encoding : tokenized.encodings) offsets_.push_back(std::move(encoding.offsets));
    pipelines::take_windows(*this, std::move(tokenized.inputs), input_names, tokenizer);
  }

  // `step` returns nothing, so a grouping error leaves it as an exception.
  void step(std::size_t k, const ort::ArrayView<const float>& view) override {
    if (auto error = group_entities(view, offsets_[k], named_entities_, chars_, result_.entities)) {
      throw std::move(*error);
    }
  }

  // The shape is taken before the entities are moved out. The call empties the job's result, so it
  // is good for one use.
  Entities result() {
    result_.shape = {result_.entities.size(), 1};
    return std::move(result_);
  }

  pipelines::Reply answer(std::uint64_t took) override {
    Entities found = result();
    EncodeTokenClassificationResponse response;
    response.text = std::string(text_);
    response.entities = std::move(found.entities);
    response.shape = found.shape;
    response.took = took;
    return pipelines::json_reply(to_json(response));
  }

 private:
  std::string_view text_;  // the request's, which outlives the job
  CharText chars_;
  const std::vector<NamedEntity>& named_entities_;
  std::vector<std::vector<tok::Offsets>> offsets_;  // per window
  Entities result_;
};

// The fallback list is static because the job keeps a reference to what is returned here.
const std::vector<NamedEntity>& entities_of(const AppState& state) {
  static const std::vector<NamedEntity> none;
  return state.model_config.named_entities ? *state.model_config.named_entities : none;
}

pipelines::Prepared prepare_query(const pipelines::EncodeQuery& query, const AppState& state) {
  return prepare(query.text, state.input_names, entities_of(state), *state.tokenizer, state.session());
}

}  // namespace

std::variant<Entities, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                  const std::vector<NamedEntity>& named_entities,
                                                  const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  return engine::result_of([&] { return EntitiesJob(text, input_names, named_entities, tokenizer, session); });
}

pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const std::vector<NamedEntity>& named_entities, const tok::Tokenizer& tokenizer,
                            pipelines::GuardedSession& session) {
  // Exactly one half of the pair is set: a finished reply without a job, or a job without a reply.
  if (!text || text->empty()) return {pipelines::html_reply(demo_page()), nullptr};
  return {std::nullopt, std::make_unique<EntitiesJob>(*text, input_names, named_entities, tokenizer, session)};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const std::vector<NamedEntity>& named_entities, const tok::Tokenizer& tokenizer,
                                 pipelines::GuardedSession& session) {
  // Building the job already tokenizes the text, so it happens inside the guard rather than before
  // it.
  return engine::complete(
      pipelines::prepare_guarded([&] { return prepare(text, input_names, named_entities, tokenizer, session); }));
}

pipelines::Pipeline descriptor() {
  pipelines::Pipeline p;
  p.flag = {"token-classification",
            "Enable token-classification",
            &TavrinConfig::is_token_classification,
            "optimized",
            "elastic/distilbert-base-uncased-finetuned-conll03-english",
            "token-classification"};
  p.routes.push_back(pipelines::both<pipelines::EncodeQuery>("/token-classification", "get_token_classification",
                                                             "post_token_classification", &prepare_query, true));
  return p;
}

namespace {

// Appends to the caller's string, so a response with many entities needs no temporary string for
// each.
void append_entity(std::string& out, const EntityResponseItem& item) {
  out += "{\"id\":";
  pipelines::append_u64(out, item.id);
  out += ",\"label\":";
  pipelines::append_json_string(out, item.label);
  out += ",\"offset\":";
  pipelines::append_shape(out, item.offset);
  out += ",\"score\":";
  pipelines::append_float(out, item.score);
  out += ",\"text\":";
  pipelines::append_json_string(out, item.text);
  out += '}';
}

}  // namespace

std::string to_json(const EntityResponseItem& item) {
  std::string out;
  append_entity(out, item);
  return out;
}

std::string to_json(const EncodeTokenClassificationResponse& response) {
  std::string out = "{\"entities\":[";
  for (std::size_t i = 0; i < response.entities.size(); ++i) {
    if (i != 0) out += ',';
    append_entity(out, response.entities[i]);
  }
  out += "],\"shape\":";
  pipelines::append_shape(out, response.shape);
  out += ",\"text\":";
  pipelines::append_json_string(out, response.text);
  out += ",\"took\":";
  pipelines::append_u64(out, response.took);
  out += '}';
  return out;
}

}  // namespace tavrin::tokenclassification
