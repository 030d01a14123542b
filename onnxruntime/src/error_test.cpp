/*
 * Checks the exact wording of errors, the UTF-8 check beneath them and the names of tensor element
 * types. The status cases go through api(), so they need a linked runtime that offers the expected
 * C API version; otherwise api() ends the process before any result is reported. The other cases
 * build their errors by hand. Most tests walk a table of cases with EXPECT, so one mismatch does
 * not hide the rest.
 */
#include "onnxruntime/src/error.h"

#include <gtest/gtest.h>

#include "onnxruntime/src/lib.h"

namespace tavrin::ort {
namespace {

TEST(StatusConversion, NullIsSuccessOtherwiseTheCallsKind) {
  EXPECT_TRUE(check_status(nullptr, OrtErrorKind::Run));

  // check_status takes ownership of the new status, so the test must not release it.
  auto failed = check_status(api().CreateStatus(ORT_FAIL, "it broke"), OrtErrorKind::Run);
  // ASSERT rather than EXPECT: error() dereferences an optional that is empty on success, so the
  // test has to stop here.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OrtErrorKind::Run);
  EXPECT_EQ(*failed.error().api_error(), OrtApiError::msg("it broke"));

  // E9 announces a three-byte sequence but is the last byte, so the text is not UTF-8 and its raw
  // bytes are kept.
  auto bad_text = check_status(api().CreateStatus(ORT_FAIL, "caf\xe9"), OrtErrorKind::Session);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().api_error()->kind, OrtApiError::Kind::IntoStringError);
  // The doubled backslash expects a visible escape in the output, not the raw byte.
  EXPECT_EQ(bad_text.error().to_string(), "Session(IntoStringError(\"caf\\xe9\"))");
}

TEST(OrtErrorRendering, KindAndPayload) {
  NonMatchingDimensionsError count;
  count.kind = NonMatchingDimensionsError::Kind::InputsCount;
  count.inference_input_count = 2;
  // Three inputs are claimed but only one model shape is given below. The rendering prints the
  // counts as they are set and does not derive them from the lists.
  count.model_input_count = 3;
  count.inference_input = {{1, 7}, {1, 7}};
  count.model_input = {{std::nullopt, 128}};
  NonMatchingDimensionsError length;
  // The counts stay at zero and must not show up in the expected text for this kind.
  length.kind = NonMatchingDimensionsError::Kind::InputsLength;
  length.inference_input = {{1, 7}};
  length.model_input = {{1, 128}};

  struct Case {
    OrtError error;
    const char* text;
  };
  for (const Case& c : {
           Case{OrtError(OrtErrorKind::Session, OrtApiError::msg("Load model failed: \"x\"")),
                "Session(Msg(\"Load model failed: \\\"x\\\"\"))"},
           Case{OrtError::file_does_not_exist("/m/model.onnx"), "FileDoesNotExists { filename: \"/m/model.onnx\" }"},
           Case{OrtError::null_pointer("model_metadata_get_domain"),
                "PointerShouldNotBeNull(\"model_metadata_get_domain\")"},
           Case{OrtError(OrtErrorKind::InvalidDimensions), "InvalidDimensions"},
           Case{OrtError(OrtErrorKind::IsTensorCheck), "IsTensorCheck"},
           Case{OrtError(count),
                "NonMatchingDimensions(InputsCount { inference_input_count: 2, model_input_count: 3, "
                "inference_input: [[1, 7], [1, 7]], model_input: [[None, 128]] })"},
           Case{OrtError(length),
                "NonMatchingDimensions(InputsLength { inference_input: [[1, 7]], model_input: [[1, 128]] })"},
       }) {
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(OrtErrorExplained, WhatTheModelTakesAndWhatItWasGiven) {
  NonMatchingDimensionsError count;
  count.kind = NonMatchingDimensionsError::Kind::InputsCount;
  count.inference_input_count = 1;
  count.model_input_count = 3;
  count.inference_input = {{1, 77}};
  count.model_input = {{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}};
  // Copies the three-input model and empties the given side. The zero count is what selects the
  // "none." ending.
  NonMatchingDimensionsError none = count;
  none.inference_input_count = 0;
  none.inference_input = {};
  NonMatchingDimensionsError length;
  length.kind = NonMatchingDimensionsError::Kind::InputsLength;
  length.inference_input = {{1, 7}, {1, 7}};
  length.model_input = {{1, 128}, {1, 128}};
  // The length error has only two model inputs, so the third name goes unused in its sentence.
  const std::vector<std::string> bert = {"input_ids", "attention_mask", "token_type_ids"};

  struct Case {
    OrtError error;
    const char* text;
    // Cases that leave this out call explain() with its defaults, which covers shapes without
    // names and the "it was given" wording.
    bool routed = false;  // the inputs named and given by "this route"
  };
  for (const Case& c : {
           Case{OrtError(count),
                "The model takes 3 inputs (input_ids [?, ?], attention_mask [?, ?] and token_type_ids [?, ?]), but "
                "this route gave it 1 ([1, 77]).",
                true},
           Case{OrtError(count), "The model takes 3 inputs ([?, ?], [?, ?] and [?, ?]), but it was given 1 ([1, 77])."},
           Case{OrtError(none),
                "The model takes 3 inputs (input_ids [?, ?], attention_mask [?, ?] and token_type_ids [?, ?]), but "
                "this route gave it none.",
                true},
           Case{OrtError(length),
                "The model takes input_ids [1, 128] and attention_mask [1, 128], but this route gave it [1, 7] and "
                "[1, 7].",
                true},
           Case{OrtError(OrtErrorKind::Run, OrtApiError::msg("Got invalid dimensions for input: x\n")),
                "The model refused the run: Got invalid dimensions for input: x."},
           Case{OrtError(OrtErrorKind::Run, OrtApiError{OrtApiError::Kind::IntoStringError, "caf\xe9"}),
                "The model refused the run: \"caf\\xe9\"."},
           Case{OrtError(OrtErrorKind::OutputElementType,
                         OrtApiError::msg("output has element type Int64; only Float outputs can be read")),
                "The model's output cannot be read: output has element type Int64; only Float outputs can be read."},
           Case{OrtError(OrtErrorKind::InvalidDimensions),
                "The model gave an output without dimensions; only outputs of rank 1 or more can be read."},
           Case{OrtError(OrtErrorKind::Allocator, OrtApiError::msg("out of memory")),
                "The inference runtime failed at Allocator: out of memory."},
           Case{OrtError(OrtErrorKind::GetDimensions), "The inference runtime failed at GetDimensions."},
       }) {
    // Names and giver are passed together or not at all. Among the expected texts, the Run message
    // loses its trailing newline and gains a full stop.
    EXPECT_EQ(c.routed ? c.error.explain(bert, "this route") : c.error.explain(), c.text);
  }
}

TEST(Utf8, Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // The valid cases cover sequences of one to four bytes. Of the invalid ones, C3 is cut short, E9
  // is followed by a letter instead of a continuation byte, C0 AF is overlong, ED A0 80 decodes to
  // the surrogate 0xD800, F4 90 80 80 decodes to 0x110000, just past the limit, and FF is no lead
  // byte.
  for (const Case& c : {Case{"", true}, Case{"plain", true}, Case{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
                        Case{"\xc3", false}, Case{"\xe9t\xe9", false}, Case{"\xc0\xaf", false},
                        Case{"\xed\xa0\x80", false}, Case{"\xf4\x90\x80\x80", false}, Case{"\xff", false}}) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
}

TEST(ElementTypes, CodesAndNames) {
  // These numbers are the codes that to_string switches on, so 1 has to agree with "Float" and 7
  // with "Int64".
  EXPECT_EQ(static_cast<int>(ElementTypeOf<float>::value), 1);
  EXPECT_EQ(static_cast<int>(ElementTypeOf<std::int64_t>::value), 7);
  EXPECT_EQ(to_string(TensorElementDataType::Uint64), "Uint64");
  EXPECT_EQ(to_string(static_cast<TensorElementDataType>(9)), "Bool");
  // A code without a name must still print, with its number, so that an error about it stays
  // useful.
  EXPECT_EQ(to_string(static_cast<TensorElementDataType>(99)), "ElementType(99)");
}

}  // namespace
}  // namespace tavrin::ort
