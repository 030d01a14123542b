#include "src/visual/visual.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/sentencetransformers/page.h"
#include "src/tok/tokenize.h"
#include "src/visual/base64.h"
#include "src/visual/page.h"

namespace tavrin::visual {

namespace {

using image::SampleType;

float normalised(float v, std::size_t c) { return (v - kMean[c]) / kStd[c]; }

// Normalised value of every 8-bit sample per channel, computed with the same
// float steps as the 16-bit and float paths.
struct U8Tables {
  std::array<std::array<float, 256>, 3> values{};
  U8Tables() {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t s = 0; s < 256; ++s) {
        values[c][s] = normalised(static_cast<float>(s) / 255.0f, c);
      }
    }
  }
};

const U8Tables& u8_tables() {
  static const U8Tables tables;
  return tables;
}

// `value(s, c)` gives the normalised value of sample s in channel plane c;
// grey fills all three planes from its one sample.
template <class T, class Value>
void fill_planes(const T* src, std::size_t pixels, std::size_t channels, float* out, Value value) {
  float* r = out;
  float* g = out + pixels;
  float* b = out + 2 * pixels;
  if (channels >= 3) {
    for (std::size_t p = 0; p < pixels; ++p, src += channels) {
      r[p] = value(src[0], 0);
      g[p] = value(src[1], 1);
      b[p] = value(src[2], 2);
    }
  } else {
    for (std::size_t p = 0; p < pixels; ++p, src += channels) {
      r[p] = value(src[0], 0);
      g[p] = value(src[0], 1);
      b[p] = value(src[0], 2);
    }
  }
}

std::string dims_text(const std::vector<std::string>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i != 0) out += ", ";
    out += dims[i];
  }
  return out + "]";
}

void append_float_text(std::string& out, float value) {
  std::array<char, 64> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  out += text;
  // Integral values keep a decimal point, as in 1.0.
  if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

// "[[0.1, 0.2]]": the rows as a bracketed list.
std::string rows_text(const pipelines::Rows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ", ";
    out += '[';
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      if (j != 0) out += ", ";
      append_float_text(out, rows[i][j]);
    }
    out += ']';
  }
  return out + "]";
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::vector<std::string> dims;
  for (const std::size_t d : shape) dims.push_back(std::to_string(d));
  return dims_text(dims);
}

}  // namespace

ort::Array<float> to_input(const image::Image& image) {
  const std::size_t pixels = image.width * image.height;
  const std::size_t channels = image.channels;
  if (channels < 1 || channels > 4) throw image::ImageError("unsupported channel count " + std::to_string(channels));
  const std::size_t samples = image.type == SampleType::U8    ? image.u8.size()
                              : image.type == SampleType::U16 ? image.u16.size()
                                                              : image.f32.size();
  if (samples != pixels * channels) throw image::ImageError("the decoded samples do not fill the image");
  ort::Array<float> input({1, 3, image.height, image.width});
  float* out = input.data();
  switch (image.type) {
    case SampleType::U8: {
      const auto& tables = u8_tables().values;
      fill_planes(image.u8.data(), pixels, channels, out,
                  [&](std::uint8_t s, std::size_t c) { return tables[c][s]; });
      break;
    }
    case SampleType::U16:
      fill_planes(image.u16.data(), pixels, channels, out, [](std::uint16_t s, std::size_t c) {
        return normalised(static_cast<float>(s) / 65535.0f, c);
      });
      break;
    case SampleType::F32:
      fill_planes(image.f32.data(), pixels, channels, out, [](float s, std::size_t c) { return normalised(s, c); });
      break;
  }
  return input;
}

std::string check_image_input(const std::vector<ort::Input>& inputs, std::size_t height, std::size_t width,
                              std::optional<std::uint64_t> image_size) {
  const std::string given = shape_text({1, 3, height, width});
  if (inputs.size() != 1) {
    return "The model expects " + std::to_string(inputs.size()) + " inputs; an image gives one of " + given;
  }
  const auto& dims = inputs.front().dimensions;
  const std::array<std::size_t, 4> wanted = {1, 3, height, width};
  bool fits = dims.size() == 4;
  for (std::size_t i = 0; fits && i < 4; ++i) fits = !dims[i] || *dims[i] == wanted[i];
  if (fits) return {};
  std::vector<std::string> expected;
  for (const auto& d : dims) expected.push_back(d ? std::to_string(*d) : "?");
  std::string message = "The model expects images of " + dims_text(expected);
  if (image_size) message += " (image_size " + std::to_string(*image_size) + ")";
  return message + "; this image gives " + given;
}

void normalise(std::vector<float>& row) {
  float sum = 0.0f;
  for (const float v : row) sum += v * v;
  const float norm = std::sqrt(sum);
  for (float& v : row) v /= norm;
}

std::variant<VisualEmbedding, BadImage, InferenceError> infer(std::string_view base64,
                                                              pipelines::GuardedSession& session,
                                                              std::optional<std::uint64_t> image_size) {
  const auto lock = metrics::lock_timed(session.mutex);
  image::Image decoded;
  {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = from_base64(base64);
    } catch (const Base64Error& e) {
      return BadImage{e.what()};
    }
    try {
      decoded = image::decode(bytes);
    } catch (const image::ImageError& e) {
      return BadImage{std::string("Failed to read image: ") + e.what()};
    }
  }
  // Refuse before converting: a large image the model cannot take never costs its float copy.
  if (auto refusal = check_image_input(session.session.inputs(), decoded.height, decoded.width, image_size);
      !refusal.empty()) {
    return BadImage{std::move(refusal)};
  }
  // The decoders stop at 512 MiB of samples, but a small, highly compressed
  // picture can decode to a size whose float copy is 12 times its grey bytes.
  if (decoded.width * decoded.height > image::kMaxImageBytes / (3 * sizeof(float))) {
    return BadImage{"The image (" + std::to_string(decoded.width) + " x " + std::to_string(decoded.height) +
                    ") would need more than 512 MiB as the model's input"};
  }
  std::vector<ort::Array<float>> inputs;
  try {
    inputs.push_back(to_input(decoded));
  } catch (const image::ImageError& e) {
    return BadImage{std::string("Failed to read image: ") + e.what()};
  }
  decoded = image::Image{};
  std::cout << shape_text(inputs.front().shape()) << std::endl;

  auto outputs = metrics::timed_run([&] { return session.session.run(std::move(inputs)); });
  if (!outputs) {
    if (outputs.error().kind() == ort::OrtErrorKind::NonMatchingDimensions) {
      return BadImage{"The model cannot take this image: " + outputs.error().to_string()};
    }
    return InferenceError{"inference failed: " + outputs.error().to_string()};
  }
  if (outputs->empty()) return InferenceError{"the model gave no outputs"};
  const auto& view = outputs->front().view();
  if (view.empty()) return InferenceError{"the model's first output holds no vectors"};

  VisualEmbedding result;
  pipelines::append_lanes(view, result.rows);
  for (auto& row : result.rows) normalise(row);
  std::cout << rows_text(result.rows) << std::endl;
  result.shape = {1, result.rows.front().size()};
  return result;
}

pipelines::Reply timed_inference(const std::optional<std::string>& base64, pipelines::GuardedSession& session,
                                 std::optional<std::uint64_t> image_size) {
  if (!base64 || base64->empty()) return pipelines::html_reply(demo_page());
  try {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = infer(*base64, session, image_size);
    const auto end = std::chrono::steady_clock::now();
    if (const auto* bad = std::get_if<BadImage>(&outcome)) {
      std::string body = "{\"error\":";
      pipelines::append_json_string(body, bad->message);
      body += '}';
      return pipelines::Reply{400, "application/json", std::move(body)};
    }
    if (const auto* error = std::get_if<InferenceError>(&outcome)) return pipelines::error_reply(error->message);

    auto& embedding = std::get<VisualEmbedding>(outcome);
    pipelines::VisualResponse response;
    response.outputs = std::move(embedding.rows);
    response.shape = embedding.shape;
    response.took = pipelines::took_ms(start, end);
    return pipelines::json_reply(pipelines::to_json(response));
  } catch (const std::exception& e) {
    return pipelines::error_reply(std::string("inference failed: ") + e.what());
  }
}

std::variant<VisualEmbedding, InferenceError> infer_text(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session) {
  tok::TokenizedText tokenized = metrics::timed_tokenization(
      [&] { return tok::tokenize_string(text, tokenizer, input_names); });
  if (tokenized.inputs.empty()) return InferenceError{"the tokenizer can fill none of the model's inputs"};
  const auto& ids = tokenized.inputs.front();
  std::vector<std::int64_t> row(kTextLength, kTextPadding);
  std::copy_n(ids.begin(), std::min(ids.size(), kTextLength), row.begin());
  std::vector<ort::Array<std::int64_t>> inputs;
  inputs.emplace_back(std::vector<std::size_t>{1, kTextLength}, std::move(row));

  const auto lock = metrics::lock_timed(session.mutex);
  auto outputs = metrics::timed_run([&] { return session.session.run(std::move(inputs)); });
  if (!outputs) return InferenceError{"inference failed: " + outputs.error().to_string()};
  if (outputs->empty()) return InferenceError{"the model gave no outputs"};
  const auto& view = outputs->front().view();
  if (view.ndim() < 2) {
    return InferenceError{"the model's first output has " + std::to_string(view.ndim()) +
                          " dimension(s); text embeddings need two"};
  }
  if (view.empty()) return InferenceError{"the model's first output holds no vectors"};
  VisualEmbedding result;
  pipelines::append_lanes(view, result.rows);
  result.shape = {1, view.shape()[1]};
  return result;
}

pipelines::Reply timed_text_inference(const std::optional<std::string>& text,
                                      const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                      pipelines::GuardedSession& session) {
  if (!text || text->empty()) return pipelines::html_reply(sentencetransformers::demo_page());
  try {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = infer_text(*text, input_names, tokenizer, session);
    const auto end = std::chrono::steady_clock::now();
    if (const auto* error = std::get_if<InferenceError>(&outcome)) return pipelines::error_reply(error->message);

    auto& embedding = std::get<VisualEmbedding>(outcome);
    pipelines::EncodeResponse response;
    response.text = *text;
    response.outputs = std::move(embedding.rows);
    response.shape = embedding.shape;
    response.took = pipelines::took_ms(start, end);
    return pipelines::json_reply(pipelines::to_json(response));
  } catch (const std::exception& e) {
    return pipelines::error_reply(std::string("inference failed: ") + e.what());
  }
}

}  // namespace tavrin::visual
