/*
 * Checks the image and text embedding code twice over: its pure steps on hand-made data, then
 * whole calls against loaded models. The pure tests fix how samples become channel planes, which
 * input shapes are refused and how a row is scaled. The two fixtures each load one model per suite
 * and share its session between tests, so a call that fails must leave that session able to serve
 * the next one. Their models answer with simple figures about the input, such as channel means or
 * token counts, which lets the tests compute the expected row independently.
 */
#include "src/visual/visual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/pipelines/json_writer.h"
#include "src/pipelines/test_models.h"
#include "src/tok/tokenize.h"
#include "src/visual/test_images.h"

namespace tavrin::visual {
namespace {

using image::Image;
using image::SampleType;
using pipelines::testing::load_model;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected value of a sample already scaled to 0..1; norm(1.0f, 0) is (1 - 0.48145466) /
// 0.26862954, about 1.93. Several tests compare against it with exact equality, so a change in the
// order of the float operations here or in to_input could break them by a rounding step.
float norm(float v, std::size_t c) { return (v - kMean[c]) / kStd[c]; }

// Samples are interleaved pixel by pixel, row after row. Their number is not checked against width
// * height * channels, which lets a test build an image that does not fit and leave the refusal to
// to_input.
Image u8_image(std::size_t width, std::size_t height, std::size_t channels, std::vector<std::uint8_t> samples) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.type = SampleType::U8;
  image.u8 = std::move(samples);
  return image;
}

TEST(ToInput, RedTopLeftPixelLaysOutChannelPlanes) {
  const std::size_t w = 3, h = 2;
  std::vector<std::uint8_t> rgb(w * h * 3, 0);
  rgb[0] = 255;
  const auto input = to_input(u8_image(w, h, 3, rgb));
  ASSERT_EQ(input.shape(), (std::vector<std::size_t>{1, 3, h, w}));
  const auto& v = input.values();
  EXPECT_EQ(v[0], (1.0f - 0.48145466f) / 0.26862954f);
  EXPECT_EQ(v[1], -0.48145466f / 0.26862954f);
  // Each plane holds w * h = 6 values, so green starts at index 6 and blue at 12. The interleaved
  // 255 at rgb[0] must show up at v[0] alone, and v[5], the last red value, must still be the
  // black level.
  EXPECT_EQ(v[w * h], -0.4578275f / 0.26130258f);
  EXPECT_EQ(v[2 * w * h], -0.40821073f / 0.27577711f);
  EXPECT_EQ(v[w * h - 1], -0.48145466f / 0.26862954f);
}

TEST(ToInput, ScalesEverySampleTypeToTheSameValues) {
  // One pixel of (R, G, B) = (1, 0.2, 0.6) in each sample type; 51/255 = 0.2, 153/255 = 0.6.
  Image u8 = u8_image(1, 1, 3, {255, 51, 153});
  Image u16;
  u16.width = u16.height = 1;
  u16.channels = 3;
  u16.type = SampleType::U16;
  // The same fractions in 16 bits: 0.2 * 65535 = 13107 and 0.6 * 65535 = 39321.
  u16.u16 = {65535, 13107, 39321};
  Image f32;
  f32.width = f32.height = 1;
  f32.channels = 3;
  f32.type = SampleType::F32;
  f32.f32 = {1.0f, 0.2f, 0.6f};
  const float expected[3] = {norm(1.0f, 0), norm(51.0f / 255.0f, 1), norm(153.0f / 255.0f, 2)};
  for (const Image* image : {&u8, &u16, &f32}) {
    const auto input = to_input(*image);
    // The three types reach 0.2 and 0.6 by different divisions or none, so the results may differ
    // in the last bits; EXPECT_FLOAT_EQ allows for that.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(input.values()[c], expected[c]) << c;
  }
  EXPECT_EQ(to_input(u16).values()[1], norm(13107.0f / 65535.0f, 1));
  // Float samples are taken as they are, even outside 0..1.
  f32.f32 = {2.0f, -1.0f, 0.5f};
  const auto input = to_input(f32);
  EXPECT_EQ(input.values()[0], norm(2.0f, 0));
  EXPECT_EQ(input.values()[1], norm(-1.0f, 1));
}

TEST(ToInput, WhiteGreyAndAlpha) {
  // Pure white: every plane at its channel's value for 1.0.
  const auto white = to_input(u8_image(2, 2, 3, std::vector<std::uint8_t>(12, 255)));
  for (std::size_t c = 0; c < 3; ++c) {
    // A 2 x 2 image has four values per plane, so plane c covers indices c * 4 to c * 4 + 3.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(white.values()[c * 4 + i], norm(1.0f, c));
  }
  EXPECT_EQ(white.values()[0], (1 - 0.48145466f) / 0.26862954f);

  // Grey (with or without alpha) fills R, G and B from one sample: equal before normalisation.
  const auto grey = to_input(u8_image(2, 1, 1, {100, 200}));
  // Pairs of grey and alpha: (100, 0) and (200, 255). With opposite alphas, any blending would
  // make one of the two pixels differ from the plain grey image.
  const auto grey_alpha = to_input(u8_image(2, 1, 2, {100, 0, 200, 255}));
  const auto rgb = to_input(u8_image(2, 1, 3, {100, 100, 100, 200, 200, 200}));
  EXPECT_EQ(grey.values(), rgb.values());
  EXPECT_EQ(grey_alpha.values(), rgb.values());

  // Alpha is dropped, not blended.
  const auto rgba = to_input(u8_image(2, 1, 4, {100, 100, 100, 0, 200, 200, 200, 7}));
  EXPECT_EQ(rgba.values(), rgb.values());
}

TEST(ToInput, RefusesSamplesThatDoNotFillTheImage) {
  // 2 * 2 * 3 needs 12 samples and gets 11.
  EXPECT_THROW(to_input(u8_image(2, 2, 3, std::vector<std::uint8_t>(11))), image::ImageError);
  // Five samples do fill a 1 x 1 image of five channels, so here it is the channel count that is
  // refused.
  EXPECT_THROW(to_input(u8_image(1, 1, 5, std::vector<std::uint8_t>(5))), image::ImageError);
}

TEST(CheckImageInput, NamesExpectedAndGivenShapes) {
  // Builds a model signature with one input. A dimension of std::nullopt is open: it accepts any
  // size and is printed as "?" in the message.
  const auto input = [](ort::ModelDimensions dims) {
    return std::vector<ort::Input>{{"pixel_values", ort::TensorElementDataType::Float, std::move(dims)}};
  };
  const ort::ModelDimensions open = {std::nullopt, 3, std::nullopt, std::nullopt};
  const ort::ModelDimensions fixed = {1, 3, 224, 224};
  // Height comes before width in the call, as in the [1, 3, H, W] shape that the messages print.
  EXPECT_EQ(check_image_input(input(open), 100, 80, 224), "");
  EXPECT_EQ(check_image_input(input(fixed), 224, 224, 224), "");
  EXPECT_EQ(check_image_input(input(fixed), 100, 80, 224),
            "The model expects images of [1, 3, 224, 224] (image_size 224); this image gives [1, 3, 100, 80]");
  EXPECT_EQ(check_image_input(input({std::nullopt, 1, std::nullopt, std::nullopt}), 5, 6, std::nullopt),
            "The model expects images of [?, 1, ?, ?]; this image gives [1, 3, 5, 6]");
  EXPECT_EQ(check_image_input(input({1, 77}), 5, 6, 224),
            "The model expects images of [1, 77] (image_size 224); this image gives [1, 3, 5, 6]");
  // An image always gives a batch of one, so a fixed batch of 2 is refused although the channels
  // match and the sizes are open.
  EXPECT_EQ(check_image_input(input({2, 3, std::nullopt, std::nullopt}), 5, 6, std::nullopt),
            "The model expects images of [2, 3, ?, ?]; this image gives [1, 3, 5, 6]");
  // Each of the two inputs would accept the image by itself; the count alone causes the refusal,
  // and the message then gives the count instead of an expected shape.
  auto two = input(open);
  two.push_back(two.front());
  EXPECT_EQ(check_image_input(two, 5, 6, std::nullopt),
            "The model expects 2 inputs; an image gives one of [1, 3, 5, 6]");
}

TEST(Normalise, UnitLengthAndNaNForZero) {
  // The length is sqrt(9 + 16) = 5, giving 0.6 and -0.8 with the sign kept.
  std::vector<float> row = {3.0f, -4.0f};
  normalise(row);
  EXPECT_EQ(row, (std::vector<float>{0.6f, -0.8f}));
  std::vector<float> zero = {0.0f, 0.0f, 0.0f};
  normalise(zero);
  // NaN does not compare equal even to itself, so the row cannot be checked with EXPECT_EQ.
  for (const float v : zero) EXPECT_TRUE(std::isnan(v));
  // A NaN reaches the answer as null.
  VisualResponse response{{zero}, {1, 3}, 0};
  EXPECT_EQ(to_json(response), R"({"outputs":[[null,null,null]],"shape":[1,3],"took":0})");
}

// Loads the image model once for the suite, and its tests share the one session. model_ is an
// owning raw pointer, valid only between SetUpTestSuite and TearDownTestSuite, so session() must
// not be called outside a test of this fixture.
class ImageTower : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new pipelines::testing::LoadedModel(load_model("visual-image", 75, "model-visual.onnx"));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static pipelines::GuardedSession& session() { return *model_->session; }
  static pipelines::testing::LoadedModel* model_;
};
pipelines::testing::LoadedModel* ImageTower::model_ = nullptr;

// The model answers (mean R, mean G, mean B, their sum + 0.5) of its input.
std::vector<float> expected_row(const ort::Array<float>& input) {
  const std::size_t plane = input.shape()[2] * input.shape()[3];
  std::vector<float> row(4, 0.0f);
  for (std::size_t c = 0; c < 3; ++c) {
    // Summed in double because a 224 x 224 plane has 50176 values, and a float total would gather
    // rounding error that counts against the tolerance.
    double sum = 0;
    for (std::size_t i = 0; i < plane; ++i) sum += input.values()[c * plane + i];
    row[c] = static_cast<float>(sum / static_cast<double>(plane));
  }
  // The fourth value is built from the raw means and must be set before normalise, which rescales
  // all four together.
  row[3] = row[0] + row[1] + row[2] + 0.5f;
  normalise(row);
  return row;
}

TEST_F(ImageTower, PngGivesUnitLengthRowAndWritesTheShapeLine) {
  const auto rgb = testing::gradient(224, 224);
  const auto png = testing::png_bytes(224, 224, 3, rgb);
  ::testing::internal::CaptureStdout();
  auto outcome = infer(testing::data_url(png), session());
  // The capture is ended before any assertion: a failing ASSERT returns from the test at once and
  // would otherwise leave stdout captured, and GoogleTest allows one capture at a time.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<VisualEmbedding>(outcome))
      << (std::holds_alternative<BadImage>(outcome) ? std::get<BadImage>(outcome).message
                                                    : std::get<InferenceError>(outcome).message);
  const auto& embedding = std::get<VisualEmbedding>(outcome);
  EXPECT_EQ(embedding.shape, (pipelines::Shape{1, 4}));
  ASSERT_EQ(embedding.rows.size(), 1u);
  float sum = 0;
  for (const float v : embedding.rows[0]) sum += v * v;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);

  // The expected row starts from the raw pixels, not from the PNG, so a fault in the Base64 or PNG
  // decoding would also show up as a difference.
  const auto expected = expected_row(to_input(u8_image(224, 224, 3, rgb)));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(embedding.rows[0][i], expected[i], 1e-5f) << i;
  EXPECT_THAT(out, StartsWith("[1, 3, 224, 224]\n[["));
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(ImageTower, BadInputsAreBadImagesAndTheSessionStaysUsable) {
  struct Case {
    std::string base64;
    std::string message_start;
  };
  const auto png = testing::png_bytes(4, 3, 1, std::vector<std::uint8_t>(12, 9));
  // The first two cases fail in Base64, with the offset counted from after the comma: the space
  // (byte 32) in "iVBO R" is at 4, and "-" (byte 45) from the URL-safe alphabet is refused at 0.
  // The other three are valid Base64 and fail as images: plain text, no bytes at all, and a PNG
  // cut after 40 bytes, just past its header chunk.
  const std::vector<Case> cases = {
      {"data:image/png;base64,iVBO R", "Invalid byte 32, offset 4."},
      {"data:image/png;base64,-_8=", "Invalid byte 45, offset 0."},
      {"data:text/plain;base64," + testing::to_base64({'h', 'e', 'l', 'l', 'o', '!'}), "Failed to read image: "},
      {"data:image/png;base64,", "Failed to read image: "},
      {testing::data_url(std::vector<std::uint8_t>(png.begin(), png.begin() + 40)), "Failed to read image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    auto outcome = infer(c.base64, session());
    ASSERT_TRUE(std::holds_alternative<BadImage>(outcome));
    EXPECT_THAT(std::get<BadImage>(outcome).message, StartsWith(c.message_start));
  }
  ::testing::internal::CaptureStdout();
  // Runs a good image on the same session after the five refusals to show that they left it
  // working.
  auto outcome = infer(testing::data_url(png), session());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<VisualEmbedding>(outcome));
  // Grey 9/255 in every plane.
  EXPECT_NEAR(std::get<VisualEmbedding>(outcome).rows[0][0],
              expected_row(to_input(u8_image(4, 3, 1, std::vector<std::uint8_t>(12, 9))))[0], 1e-5f);
}

TEST_F(ImageTower, RepliesCarryStatusAndJson) {
  const auto demo = timed_inference(std::nullopt, session());
  EXPECT_EQ(demo.status, 200u);
  EXPECT_EQ(demo.content_type, "text/html");
  // An empty string is treated like a missing image: both get the demo page, not a 400.
  EXPECT_EQ(timed_inference(std::string(), session()).body, demo.body);

  const auto bad = timed_inference(std::string("data:image/png;base64,AA AA"), session());
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.content_type, "application/json");
  EXPECT_EQ(bad.body, R"({"error":"Invalid byte 32, offset 2."})");

  ::testing::internal::CaptureStdout();
  const auto ok = timed_inference(testing::data_url(testing::png_bytes(2, 2, 4, std::vector<std::uint8_t>(16, 255))),
                                  session());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_THAT(ok.body, StartsWith(R"({"outputs":[[)"));
  // The match stops at "took": because the elapsed time after it changes from run to run.
  EXPECT_THAT(ok.body, HasSubstr(R"(],"shape":[1,4],"took":)"));
}

// Shares one loaded text model, with its tokenizer, input names and session, between the tests of
// the suite.
class TextTower : public ::testing::Test {
 protected:
  // A window longer than 77 tokens, so the cut to 77 is the pipeline's.
  static void SetUpTestSuite() {
    model_ = new pipelines::testing::LoadedModel(load_model("visual-text", 512, "model-visual.onnx"));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static pipelines::testing::LoadedModel* model_;

  // The token ids before the pipeline pads or cuts them to 77, start and end tokens included; the
  // tests derive their expected figures from this list.
  static std::vector<std::int64_t> ids(const std::string& text) {
    return tok::tokenize_string(text, *model_->tokenizer, model_->input_names).inputs.at(0);
  }
  static VisualEmbedding run(const std::string& text) {
    auto outcome = infer_text(text, model_->input_names, *model_->tokenizer, *model_->session);
    // ADD_FAILURE records the message and goes on, since a fatal ASSERT cannot be used in a
    // function that returns a value. std::get then throws on the error, which ends the test.
    if (auto* error = std::get_if<InferenceError>(&outcome)) ADD_FAILURE() << error->message;
    return std::get<VisualEmbedding>(std::move(outcome));
  }
};
pipelines::testing::LoadedModel* TextTower::model_ = nullptr;

TEST_F(TextTower, ShortTextIsPaddedWith49407) {
  // "a photo of a cat" with CLIP's start and end tokens.
  const auto tokens = ids("a photo of a cat");
  ASSERT_EQ(tokens.size(), 7u);
  ASSERT_EQ(tokens.back(), kTextPadding);  // CLIP's end token is the padding id
  // The seven ids are followed by 70 of padding. The end token has the same id as the padding, so
  // the model counts 7 - 1 = 6 others. The row is compared in raw figures, so text rows are not
  // scaled to unit length as image rows are.
  const auto embedding = run("a photo of a cat");
  EXPECT_EQ(embedding.shape, (pipelines::Shape{1, 4}));
  // The row says: 6 ids other than 49407, the first two ids, the largest (the padding).
  EXPECT_EQ(embedding.rows, (pipelines::Rows{{6.0f, static_cast<float>(tokens[0]), static_cast<float>(tokens[1]),
                                              static_cast<float>(kTextPadding)}}));
}

TEST_F(TextTower, FiveIdsAndEightyIds) {
  // Three words, start and end: 5 ids, of which the end token is 49407.
  const auto five = ids("red green blue");
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(run("red green blue").rows[0][0], 4.0f);

  std::string text;
  // 78 words plus the start and end tokens make 80 ids, three more than the model input holds.
  for (int i = 0; i < 78; ++i) text += "dog ";
  const auto eighty = ids(text);
  ASSERT_EQ(eighty.size(), 80u);
  const auto embedding = run(text);
  // Cut to the first 77: the end token falls away, so none is 49407.
  EXPECT_EQ(embedding.rows[0][0], 77.0f);
  // The second id is still in its place, so the cut takes ids from the end and not from the front.
  EXPECT_EQ(embedding.rows[0][2], static_cast<float>(eighty[1]));
}

TEST_F(TextTower, RepliesAndFailures) {
  const auto page = timed_text_inference(std::nullopt, model_->input_names, *model_->tokenizer, *model_->session);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_THAT(page.body, HasSubstr("Tavrin Sentence-Transformers"));

  const auto ok = timed_text_inference(std::string("a cat"), model_->input_names, *model_->tokenizer, *model_->session);
  EXPECT_EQ(ok.status, 200u);
  // "a cat" becomes four ids: start, two words and end. Three of them are not 49407, and the first
  // is the start token, 49406.
  EXPECT_THAT(ok.body, StartsWith(R"({"outputs":[[3.0,49406.0,)"));
  EXPECT_THAT(ok.body, HasSubstr(R"(],"shape":[1,4],"text":"a cat","took":)"));

  // Input names the tokenizer cannot fill: an answer of 500, and the session still serves.
  auto none = infer_text("a cat", {"pixel_values"}, *model_->tokenizer, *model_->session);
  ASSERT_TRUE(std::holds_alternative<InferenceError>(none));
  EXPECT_EQ(timed_text_inference(std::string("a cat"), {"pixel_values"}, *model_->tokenizer, *model_->session).status,
            500u);

  // An image sent to the text tower is refused by shape, naming both.
  const auto png = testing::png_bytes(2, 2, 3, std::vector<std::uint8_t>(12, 0));
  // The 224 has no part in the refusal, which comes from the [1, 77] input; it is passed so that
  // the message can name it.
  auto image = infer(testing::data_url(png), *model_->session, 224);
  ASSERT_TRUE(std::holds_alternative<BadImage>(image));
  EXPECT_EQ(std::get<BadImage>(image).message,
            "The model expects images of [1, 77] (image_size 224); this image gives [1, 3, 2, 2]");
  EXPECT_EQ(run("a cat").rows[0][0], 3.0f);
}

TEST(Record, HasSortedKeys) {
  // The whole number 1.0f is written as 1.0, while the shape and the time are written as integers.
  EXPECT_EQ(to_json(VisualResponse{{{1.0f}}, {1, 1}, 0}), R"({"outputs":[[1.0]],"shape":[1,1],"took":0})");
}

}  // namespace
}  // namespace tavrin::visual
