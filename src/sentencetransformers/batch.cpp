/*
 * Turns many texts into one pooled vector each while keeping the number of padded tokens per model
 * run bounded. Each text is first encoded to a single window; infer_batch then orders the
 * encodings by length, cuts that order into runs within the limits run_shape reads off the model's
 * inputs, and has batch_inputs lay each run out as padded arrays. Each output row is pooled and
 * stored at its encoding's original index. The session lock is taken before the limits are read
 * and is held until the last run is pooled. Text that is not UTF-8 throws, while a run that fails
 * comes back as an InferenceError.
 */
#include "src/sentencetransformers/batch.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

#include "src/pipelines/inference.h"
#include "src/pipelines/metrics.h"
#include "src/sentencetransformers/sentencetransformers.h"
#include "src/tok/error.h"
#include "src/tok/unicode.h"

namespace tavrin::sentencetransformers {

std::variant<tok::Encoding, TooLong> first_window(std::string_view text, const tok::Tokenizer& tokenizer,
                                                  bool truncate) {
  if (!tok::unicode::is_valid_utf8(text)) throw tok::TokenizerError("the text is not valid UTF-8");
  tok::Encoding sequence = tokenizer.encode_sequence(text, 0, tok::OffsetUnit::Bytes);
  const auto& truncation = tokenizer.truncation();
  const std::size_t added = tokenizer.added_tokens(false);
  // Special tokens are counted before post_process adds them. With 2 of them and a max_length of
  // 256, a sequence of 254 tokens still fits, while 255 gives TooLong{257, 256}.
  const std::size_t tokens = sequence.size() + added;
  // A window with no room beside the special tokens is the tokenizer's error to report.
  if (!truncate && truncation && truncation->max_length > added && tokens > truncation->max_length) {
    return TooLong{tokens, truncation->max_length};
  }
  tok::Encoding window = tokenizer.post_process(std::move(sequence), std::nullopt, true);
  // The windows after the first hang off this one; only the first is wanted here.
  window.overflowing.clear();
  return window;
}

std::uint32_t pad_id_of(const tok::Tokenizer& tokenizer) {
  return tokenizer.padding() ? tokenizer.padding()->pad_id : 0;
}

RunShape run_shape(const ort::Session& session, const std::vector<std::string>& input_names) {
  RunShape shape;
  for (const auto& input : session.inputs()) {
    // A dimension that holds a value is fixed by the model, an empty one is free. If several
    // inputs fix the token length, the last one listed wins.
    if (!input.dimensions.empty() && input.dimensions[0]) shape.max_rows = 1;
    if (input.dimensions.size() > 1 && input.dimensions[1]) shape.fixed_tokens = *input.dimensions[1];
  }
  shape.masked = std::find(input_names.begin(), input_names.end(), "attention_mask") != input_names.end();
  return shape;
}

// The [rows, length] arrays of the encodings at `rows`, one per input the
// tokenizer layer fills, in input-name order (other names warned about and
// skipped, as for a single window).
std::vector<ort::Array<std::int64_t>> batch_inputs(const std::vector<tok::Encoding>& encodings,
                                                   const std::vector<std::size_t>& rows, std::size_t length,
                                                   const std::vector<std::string>& input_names, std::uint32_t pad_id) {
  std::vector<ort::Array<std::int64_t>> out;
  out.reserve(input_names.size());
  for (const auto& name : input_names) {
    // A pointer to member chooses the encoding's field once per input, so one copy loop serves all
    // three. The pad stays 0 except for ids.
    const std::vector<std::uint32_t> tok::Encoding::*field = nullptr;
    std::int64_t pad = 0;
    if (name == "input_ids" || name == "input") {
      field = &tok::Encoding::ids;
      pad = pad_id;
    } else if (name == "attention_mask") {
      field = &tok::Encoding::attention_mask;
    } else if (name == "token_type_ids") {
      field = &tok::Encoding::type_ids;
    } else {
      std::fputs(("Unused input '" + name + "'!  This might not work...\n").c_str(), stdout);
      continue;
    }
    // The array starts out full of padding and each row is copied over its front, so padding ends
    // up on the right: ids {5, 6} and {7, 8, 9} at length 3 with pad 0 give 5 6 0 7 8 9. The copy
    // checks no bounds, so no encoding may be longer than `length`.
    std::vector<std::int64_t> values(rows.size() * length, pad);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto& source = encodings[rows[r]].*field;
      std::copy(source.begin(), source.end(), values.begin() + static_cast<std::ptrdiff_t>(r * length));
    }
    out.emplace_back(std::vector<std::size_t>{rows.size(), length}, std::move(values));
  }
  return out;
}

namespace {

// Row r of a [batch, tokens, hidden, ...] output as a batch of one.
ort::ArrayView<const float> row_view(const ort::ArrayView<const float>& output, std::size_t r) {
  // Only the start pointer moves, by r steps of the first stride; no values are copied, so the
  // view must not outlive the output's buffer.
  auto shape = output.shape();
  shape[0] = 1;
  return ort::ArrayView<const float>(output.data() + static_cast<std::ptrdiff_t>(r) * output.strides()[0],
                                     std::move(shape), output.strides());
}

}  // namespace

std::variant<pipelines::Rows, InferenceError> infer_batch(const std::vector<tok::Encoding>& encodings,
                                                          const std::vector<std::string>& input_names,
                                                          std::uint32_t pad_id, pipelines::GuardedSession& session,
                                                          const PoolingOptions& pooling) {
  const auto lock = metrics::lock_timed(session.mutex);
  RunShape limits = run_shape(session.session, input_names);
  if (!session.shares_runs) limits.max_rows = 1;  // padding would change its answers

  // Shortest first, so that each run pads as little as possible.
  std::vector<std::size_t> order(encodings.size());
  // Indices are sorted rather than encodings, which keeps each encoding's original place known.
  // Equal lengths stay in request order.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return encodings[a].size() < encodings[b].size(); });

  pipelines::Rows vectors(encodings.size());
  std::size_t next = 0;
  while (next < order.size()) {
    std::vector<std::size_t> rows{order[next]};
    std::size_t length = limits.fixed_tokens.value_or(encodings[order[next]].size());
    // The first encoding is in the run before any check, so one longer than kMaxRunTokens still
    // runs alone and the outer loop always advances. At 100 tokens each, 81 rows make 8100 padded
    // tokens and an 82nd would make 8200, over 8192, so it starts the next run.
    for (std::size_t k = next + 1; k < order.size() && rows.size() < limits.max_rows; ++k) {
      const std::size_t size = encodings[order[k]].size();
      const std::size_t grown = limits.fixed_tokens.value_or(std::max(length, size));
      if (!limits.masked && size != encodings[rows.front()].size()) break;
      if ((rows.size() + 1) * grown > kMaxRunTokens) break;
      rows.push_back(order[k]);
      length = grown;
    }
    next += rows.size();
    // Lengths ascend, so the last row is the longest and one check covers the run. This has to
    // come before batch_inputs, which would write past a row's end.
    if (encodings[rows.back()].size() > length) {  // only where the model fixes the length
      return InferenceError{"a text of " + std::to_string(encodings[rows.back()].size()) +
                            " tokens does not fit the model's fixed length of " + std::to_string(length)};
    }

    auto outputs = session.session.run(batch_inputs(encodings, rows, length, input_names, pad_id));
    if (!outputs) return InferenceError{pipelines::refused_run(outputs.error(), session.session)};
    if (outputs->empty()) return InferenceError{"the model gave no outputs"};
    const auto& output = outputs->front().view();
    if (output.ndim() < 3) {
      return InferenceError{"the model's first output has " + std::to_string(output.ndim()) +
                            " dimensions; sentence vectors need [batch, tokens, hidden]"};
    }
    // Fewer rows than were sent would make row_view point past the output.
    if (output.shape()[0] < rows.size()) {
      return InferenceError{"the model's first output holds " + std::to_string(output.shape()[0]) +
                            " rows for a batch of " + std::to_string(rows.size())};
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // The mask is the encoding's own, without the run's padding, so it can be shorter than the
      // output row.
      auto vector = pool(row_view(output, r), encodings[rows[r]].attention_mask, pooling);
      if (auto* error = std::get_if<InferenceError>(&vector)) return std::move(*error);
      // rows[r] is the index in the caller's order, which undoes the sort: lengths 9, 4, 6 run as
      // 1, 2, 0 and still land in slots 0, 1, 2.
      vectors[rows[r]] = std::move(std::get<std::vector<float>>(vector));
    }
  }
  return vectors;
}

}  // namespace tavrin::sentencetransformers
