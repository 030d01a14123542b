/*
 * Turns a base64 image or a text into embedding rows by running a model session, and serves both
 * over HTTP. An image goes from base64 through the decoder and a size check to a [1, 3, height,
 * width] float input; a text goes through the tokenizer to one fixed-length row of ids. ImageJob
 * and TextJob do that work in their constructors, so bad input fails before the session runs, and
 * run() then fills the result. Either result() or answer() takes that result once, because both
 * move the rows out. The infer functions return typed results to direct callers, while the prepare
 * functions feed the routes and the timed variants.
 */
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

#include "src/engine/engine.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/sentence_page.h"
#include "src/tok/tokenize.h"
#include "src/visual/base64.h"
#include "src/visual/page.h"

namespace tavrin::visual {

namespace {

using image::SampleType;

// Expects v already scaled as the model wants it, normally 0 to 1; c picks the mean and deviation
// of the red, green or blue plane.
float normalised(float v, std::size_t c) { return (v - kMean[c]) / kStd[c]; }

// Normalised value of every 8-bit sample per channel, computed with the same
// float steps as the 16-bit and float paths.
struct U8Tables {
  // Indexed as values[channel][sample], so a grey sample still gets a different value in each of
  // the three planes.
  std::array<std::array<float, 256>, 3> values{};
  U8Tables() {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t s = 0; s < 256; ++s) {
        values[c][s] = normalised(static_cast<float>(s) / 255.0f, c);
      }
    }
  }
};

// Built on the first call and only read afterwards; initialisation of a function-local static is
// thread-safe, so concurrent requests can share it.
const U8Tables& u8_tables() {
  static const U8Tables tables;
  return tables;
}

// `value(s, c)` gives the normalised value of sample s in channel plane c;
// grey fills all three planes from its one sample.
template <class T, class Value>
void fill_planes(const T* src, std::size_t pixels, std::size_t channels, float* out, Value value) {
  // The output is planar, not interleaved, and must hold 3 * pixels floats. For a 2 x 2 image red
  // fills 0 to 3, green 4 to 7 and blue 8 to 11.
  float* r = out;
  float* g = out + pixels;
  float* b = out + 2 * pixels;
  if (channels >= 3) {
    // Stepping by `channels` passes over a fourth sample, so alpha is dropped, not blended.
    for (std::size_t p = 0; p < pixels; ++p, src += channels) {
      r[p] = value(src[0], 0);
      g[p] = value(src[1], 1);
      b[p] = value(src[2], 2);
    }
  } else {
    // With two channels the step skips the second sample, so only the grey one reaches the planes.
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

// to_chars without a precision writes the shortest text that reads back as the same float, which
// fits easily in 64 characters.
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

// Lays the image out as one batch of three planes, height before width. Throws ImageError when the
// image's own fields disagree, which ImageJob reports as a bad image.
ort::Array<float> to_input(const image::Image& image) {
  const std::size_t pixels = image.width * image.height;
  const std::size_t channels = image.channels;
  if (channels < 1 || channels > 4) throw image::ImageError("unsupported channel count " + std::to_string(channels));
  const std::size_t samples = image.type == SampleType::U8    ? image.u8.size()
                              : image.type == SampleType::U16 ? image.u16.size()
                                                              : image.f32.size();
  // fill_planes reads pixels * channels samples without bounds checks, so a shorter buffer has to
  // be refused here.
  if (samples != pixels * channels) throw image::ImageError("the decoded samples do not fill the image");
  ort::Array<float> input({1, 3, image.height, image.width});
  float* out = input.data();
  // Integer samples are divided by their type's maximum, 255 or 65535, so that white is 1.0 in
  // both; float samples are taken unscaled.
  switch (image.type) {
    case SampleType::U8: {
      const auto& tables = u8_tables().values;
      fill_planes(image.u8.data(), pixels, channels, out, [&](std::uint8_t s, std::size_t c) { return tables[c][s]; });
      break;
    }
    case SampleType::U16:
      fill_planes(image.u16.data(), pixels, channels, out,
                  [](std::uint16_t s, std::size_t c) { return normalised(static_cast<float>(s) / 65535.0f, c); });
      break;
    case SampleType::F32:
      fill_planes(image.f32.data(), pixels, channels, out, [](float s, std::size_t c) { return normalised(s, c); });
      break;
  }
  return input;
}

// Returns an empty string when the image fits and the text of the refusal otherwise. image_size
// only adds to the message and plays no part in the decision.
std::string check_image_input(const std::vector<ort::Input>& inputs, std::size_t height, std::size_t width,
                              std::optional<std::uint64_t> image_size) {
  const std::string given = shape_text({1, 3, height, width});
  if (inputs.size() != 1) {
    return "The model expects " + std::to_string(inputs.size()) + " inputs; an image gives one of " + given;
  }
  const auto& dims = inputs.front().dimensions;
  const std::array<std::size_t, 4> wanted = {1, 3, height, width};
  bool fits = dims.size() == 4;
  // A dimension without a value accepts any size. Testing `fits` first keeps dims[i] from being
  // read when the rank is not 4. A model of [?, 3, 224, 224] takes a 224 x 224 image and refuses a
  // 256 x 256 one.
  for (std::size_t i = 0; fits && i < 4; ++i) fits = !dims[i] || *dims[i] == wanted[i];
  if (fits) return {};
  std::vector<std::string> expected;
  for (const auto& d : dims) expected.push_back(d ? std::to_string(*d) : "?");
  std::string message = "The model expects images of " + dims_text(expected);
  if (image_size) message += " (image_size " + std::to_string(*image_size) + ")";
  return message + "; this image gives " + given;
}

// Scales the row in place to Euclidean length 1: {3, 4} has norm 5 and becomes {0.6, 0.8}.
void normalise(std::vector<float>& row) {
  float sum = 0.0f;
  for (const float v : row) sum += v * v;
  const float norm = std::sqrt(sum);
  for (float& v : row) v /= norm;
}

namespace {

// The 400 status is what infer() later looks for to tell a bad image from a failed inference, so
// errors caused by the image must be built here.
pipelines::ApiError bad_image(std::string message) {
  return pipelines::ApiError(std::move(message), 400, pipelines::ApiError::Body::Json);
}

// The model's input holds three float planes of the image, within the same
// 512 MiB as the decoded samples.
constexpr std::uint64_t kMaxInputPixels = image::kMaxImageBytes / (3 * sizeof(float));

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return "The image (" + std::to_string(width) + " x " + std::to_string(height) +
         ") would need more than 512 MiB as the model's input: at most " + std::to_string(kMaxInputPixels) + " pixels";
}

// The sizes that check_image_input and the input limit let through, so the
// decoders refuse any other from the header before allocating its pixels.
image::Limits accepted_sizes(const std::vector<ort::Input>& inputs) {
  image::Limits limits;
  limits.max_pixels = kMaxInputPixels;
  // A limit of zero pixels refuses every image, for a model whose input no image can match.
  // ImageJob then asks check_image_input for the message that names the expected shape.
  const auto fits_no_image = [&] {
    limits.max_pixels = 0;
    return limits;
  };
  if (inputs.size() != 1 || inputs.front().dimensions.size() != 4) return fits_no_image();
  const auto& dims = inputs.front().dimensions;
  // A batch size fixed to something other than 1, or a channel count other than 3, rules out
  // images of every size.
  if ((dims[0] && *dims[0] != 1) || (dims[1] && *dims[1] != 3)) return fits_no_image();
  // Only fixed sides are passed on; a free side keeps the default of Limits and is bounded by
  // max_pixels alone.
  if (dims[2]) limits.height = *dims[2];
  if (dims[3]) limits.width = *dims[3];
  return limits;
}

// The image is decoded and checked while the request is prepared, so a bad
// one is refused before the session is touched.
class ImageJob : public pipelines::Job {
 public:
  ImageJob(std::string_view base64, pipelines::GuardedSession& s, std::optional<std::uint64_t> image_size) : Job(s) {
    image::Image decoded;
    {
      // The inner scope frees the encoded bytes once decoding ends, so they do not sit in memory
      // beside the float copy made below.
      std::vector<std::uint8_t> bytes;
      try {
        bytes = from_base64(base64);
      } catch (const Base64Error& e) {
        throw bad_image(e.what());
      }
      try {
        decoded = image::decode(bytes, accepted_sizes(s.session.inputs()));
      } catch (const image::SizeRefused& e) {
        // An empty refusal means the model's shape would take this size, so the pixel limit was
        // the cause. With free height and width, a 10000 x 10000 image lands here: 100000000
        // pixels against 44739242.
        auto refusal = check_image_input(s.session.inputs(), e.height, e.width, image_size);
        throw bad_image(refusal.empty() ? too_large(e.width, e.height) : std::move(refusal));
      } catch (const image::ImageError& e) {
        throw bad_image(std::string("Failed to read image: ") + e.what());
      }
    }
    // Refuse before converting: a large image the model cannot take never costs its float copy.
    if (auto refusal = check_image_input(s.session.inputs(), decoded.height, decoded.width, image_size);
        !refusal.empty()) {
      throw bad_image(std::move(refusal));
    }
    // The decoders refused these from the header already; kept for a decoder
    // whose result differs from its header.
    if (decoded.width * decoded.height > kMaxInputPixels) throw bad_image(too_large(decoded.width, decoded.height));
    try {
      inputs_.push_back(to_input(decoded));
    } catch (const image::ImageError& e) {
      throw bad_image(std::string("Failed to read image: ") + e.what());
    }
  }

  void run(ort::Session& s) override {
    // Must precede the run, which moves inputs_ away; for the same reason a job can run only once.
    std::cout << shape_text(inputs_.front().shape()) << std::endl;
    auto outputs = metrics::timed_run([&] { return s.run(std::move(inputs_)); });
    if (!outputs) {
      // A shape the session itself rejects counts as the caller's error and gives a 400; other run
      // failures become an InferenceError.
      if (outputs.error().kind() == ort::OrtErrorKind::NonMatchingDimensions) {
        throw bad_image(pipelines::refused_run(outputs.error(), s));
      }
      throw InferenceError(pipelines::refused_run(outputs.error(), s));
    }
    if (outputs->empty()) throw InferenceError("the model gave no outputs");
    const auto& view = outputs->front().view();
    // Guards the reads below: without elements there might be no first row for front() to return.
    if (view.empty()) throw InferenceError("the model's first output holds no vectors");
    pipelines::append_lanes(view, result_.rows);
    // Done before the rows are printed, so the log and the reply show the same unit-length
    // vectors.
    for (auto& row : result_.rows) normalise(row);
    std::cout << rows_text(result_.rows) << std::endl;
    // The second number is the length of the first row, the size of one embedding.
    result_.shape = {1, result_.rows.front().size()};
  }

  // Call after run(), and not together with answer(): whichever comes first leaves the rows moved
  // out.
  VisualEmbedding result() { return std::move(result_); }

  pipelines::Reply answer(std::uint64_t took) override {
    VisualResponse response;
    response.outputs = std::move(result_.rows);
    response.shape = result_.shape;
    response.took = took;
    return pipelines::json_reply(to_json(response));
  }

 private:
  std::vector<ort::Array<float>> inputs_;
  VisualEmbedding result_;
};

// The text side: one [1, 77] row of ids, padded; never shares a run.
class TextJob : public pipelines::Job {
 public:
  TextJob(std::string_view text, const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
          pipelines::GuardedSession& s)
      : Job(s), text_(text) {
    tok::TokenizedText tokenized = metrics::timed_tokenization(
        [&] { return tok::tokenize_string(text, tokenizer, input_names); });
    if (tokenized.inputs.empty()) throw InferenceError("the tokenizer can fill none of the model's inputs");
    // Only the first tokenized input is used, and the session gets that single array.
    const auto& ids = tokenized.inputs.front();
    // The row starts as all padding and the ids overwrite its front. With a length of 77, 5 ids
    // leave 72 padding values, and of 90 ids the first 77 are kept.
    std::vector<std::int64_t> row(kTextLength, kTextPadding);
    std::copy_n(ids.begin(), std::min(ids.size(), kTextLength), row.begin());
    inputs_.emplace_back(std::vector<std::size_t>{1, kTextLength}, std::move(row));
  }

  void run(ort::Session& s) override {
    auto outputs = metrics::timed_run([&] { return s.run(std::move(inputs_)); });
    // Unlike ImageJob, this makes no exception for mismatched dimensions: each failed run is an
    // InferenceError.
    if (!outputs) throw InferenceError(pipelines::refused_run(outputs.error(), s));
    if (outputs->empty()) throw InferenceError("the model gave no outputs");
    const auto& view = outputs->front().view();
    // The shape is read at index 1 below, so an output with fewer than two dimensions must stop
    // here.
    if (view.ndim() < 2) {
      throw InferenceError("the model's first output has " + std::to_string(view.ndim()) +
                           " dimension(s); text embeddings need two");
    }
    if (view.empty()) throw InferenceError("the model's first output holds no vectors");
    // These rows stay as the model gave them; only ImageJob scales its rows to unit length.
    pipelines::append_lanes(view, result_.rows);
    result_.shape = {1, view.shape()[1]};
  }

  VisualEmbedding result() { return std::move(result_); }

  pipelines::Reply answer(std::uint64_t took) override {
    pipelines::EncodeResponse response;
    // Copies the text out of the view, so the response does not depend on the request's storage.
    response.text = std::string(text_);
    response.outputs = std::move(result_.rows);
    response.shape = result_.shape;
    response.took = took;
    return pipelines::json_reply(to_json(response));
  }

 private:
  std::string_view text_;  // the request's, which outlives the job
  std::vector<ort::Array<std::int64_t>> inputs_;
  VisualEmbedding result_;
};

pipelines::Prepared prepare_image(const pipelines::VisualQuery& query, const AppState& state) {
  return prepare(query.base64, state.session(), state.model_config.image_size);
}

pipelines::Prepared prepare_text_query(const pipelines::EncodeQuery& query, const AppState& state) {
  // A separate text tower, when the folder has one, serves this side.
  const bool tower = state.text_session != nullptr;
  // The input names and the session are switched by the same flag because they describe the same
  // model; mixing them would tokenize for inputs the session does not have.
  return prepare_text(query.text, tower ? state.text_input_names : state.input_names, *state.tokenizer,
                      tower ? *state.text_session : state.session());
}

}  // namespace

// Runs the whole job for a direct caller and turns an ApiError into a returned value; exceptions
// of unrelated types still propagate.
std::variant<VisualEmbedding, BadImage, InferenceError> infer(std::string_view base64,
                                                              pipelines::GuardedSession& session,
                                                              std::optional<std::uint64_t> image_size) {
  try {
    ImageJob job(base64, session, image_size);
    engine::run(job);
    return job.result();
  } catch (const pipelines::ApiError& e) {
    // The 400 errors made by bad_image become BadImage; any other status comes back as the
    // InferenceError alternative.
    if (e.status == 400) return BadImage{e.message};
    return e;
  }
}

// Gives either a finished reply or a job, never both. A missing or empty image yields the demo
// page without touching the session; otherwise decoding happens here, and a bad image throws.
pipelines::Prepared prepare(const std::optional<std::string>& base64, pipelines::GuardedSession& session,
                            std::optional<std::uint64_t> image_size) {
  if (!base64 || base64->empty()) return {pipelines::html_reply(demo_page()), nullptr};
  return {std::nullopt, std::make_unique<ImageJob>(*base64, session, image_size)};
}

pipelines::Reply timed_inference(const std::optional<std::string>& base64, pipelines::GuardedSession& session,
                                 std::optional<std::uint64_t> image_size) {
  // prepare() is called inside the lambda so that what the ImageJob constructor throws is raised
  // within prepare_guarded.
  return engine::complete(pipelines::prepare_guarded([&] { return prepare(base64, session, image_size); }));
}

std::variant<VisualEmbedding, InferenceError> infer_text(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session) {
  // The job is built inside the lambda, so a tokenizing failure is raised within result_of and not
  // in this function's caller directly.
  return engine::result_of([&] { return TextJob(text, input_names, tokenizer, session); });
}

// The job keeps a view into *text, so the string must stay alive until the job has answered.
// ImageJob has no such tie, as it decodes its base64 in the constructor.
pipelines::Prepared prepare_text(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  if (!text || text->empty()) return {pipelines::html_reply(pipelines::sentence_page()), nullptr};
  return {std::nullopt, std::make_unique<TextJob>(*text, input_names, tokenizer, session)};
}

pipelines::Reply timed_text_inference(const std::optional<std::string>& text,
                                      const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                      pipelines::GuardedSession& session) {
  return engine::complete(
      pipelines::prepare_guarded([&] { return prepare_text(text, input_names, tokenizer, session); }));
}

// One flag covers both routes, so the image and text sides are enabled together.
pipelines::Pipeline descriptor() {
  pipelines::Pipeline p;
  p.flag = {"visual", "Enable visual image inference", &TavrinConfig::is_visual, "visual", "clip/ViT-B-16", "default"};
  p.routes.push_back(
      pipelines::both<pipelines::VisualQuery>("/visual", "get_visual", "post_visual", &prepare_image, false));
  p.routes.push_back(pipelines::both<pipelines::EncodeQuery>("/text-visual", "get_text_visual", "post_text_visual",
                                                             &prepare_text_query, false));
  return p;
}

// Each literal after the first carries the comma before its key, so a field added here must bring
// its own. The values are all numbers, so nothing needs escaping.
std::string to_json(const VisualResponse& response) {
  std::string out = "{\"outputs\":";
  pipelines::append_rows(out, response.outputs);
  out += ",\"shape\":";
  pipelines::append_shape(out, response.shape);
  out += ",\"took\":";
  pipelines::append_u64(out, response.took);
  out += '}';
  return out;
}

}  // namespace tavrin::visual
