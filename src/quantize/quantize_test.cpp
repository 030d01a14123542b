/*
 * Checks the int8 quantizer end to end: small ONNX graphs are built in memory, quantized, and then
 * inspected as protobufs or run through ONNX Runtime next to their float originals. linear_model
 * supplies the one-layer graph of the synthetic cases, and external_model moves its weight into a
 * separate file. The numeric tests open a float and an int8 session, feed both the same inputs and
 * compare their first outputs, by tolerance or by cosine. The others check what the quantizer
 * records, keeps in float or refuses with QuantizeError. Files live in a TempDir, and a model must
 * be written there before quantize_file or a session can load it.
 */
#include "src/quantize/quantize.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/session.h"
#include "src/lib/cpu_features.h"

namespace tavrin::quantize {
namespace {

namespace fs = std::filesystem;

// Falls back to the current directory when the variable is unset, so the tests that read
// checked-in models then have to be started from the source root.
fs::path source_dir() {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  return root != nullptr ? fs::path(root) : fs::path(".");
}

// Owns a fresh folder for the length of a scope. The process id keeps parallel test processes
// apart and the counter keeps folders within one process apart: process 4711 gets
// tavrin-quantize-4711-0, then tavrin-quantize-4711-1.
class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("tavrin-quantize-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would name the same folder, and the first of the two to be destroyed would delete it
  // under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which a function
// returning a model cannot do. After a failed parse the caller still gets a model, so later checks
// may fail as well.
onnx::ModelProto read_model(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromIstream(&in)) << path;
  return model;
}

// A failed ASSERT leaves just this function, not the calling test. The stream closes on return, so
// the file is complete by the time the caller opens it.
void write_model(const onnx::ModelProto& model, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  ASSERT_TRUE(model.SerializeToOstream(&out));
}

// Loads a model for running. Failure is thrown rather than returned, and GoogleTest reports the
// uncaught exception as a failure of the running test.
ort::Session open_session(const fs::path& path) {
  auto env = ort::Environment::builder().with_name("tavrin0").build();
  EXPECT_TRUE(env.ok());
  // Each and_then step runs if the one before it succeeded, so an error from any step arrives
  // unchanged at the check below. The builder is passed by value and moved along the chain.
  auto session = std::move(env.value())
                     .new_session_builder()
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_number_threads(1); })
                     .and_then([&](ort::SessionBuilder b) { return std::move(b).with_model_from_file(path); });
  if (!session.ok()) throw std::runtime_error(session.error().to_string());
  return std::move(session).value();
}

// T is the element type of the inputs: float for the linear layers, int64 for the encoder's token
// arrays. The output is read as float either way.
template <class T>
std::vector<float> run_first_output(ort::Session& session, std::vector<ort::Array<T>> inputs) {
  auto result = session.run(std::move(inputs));
  if (!result.ok()) throw std::runtime_error(result.error().to_string());
  const auto& view = result.value().front().view();
  // Copies the values out, because the view points into the result, which is destroyed on return.
  // The shape is dropped: a {2, 7} output becomes 14 floats, row after row.
  return {view.data(), view.data() + view.size()};
}

// Compares direction and ignores length: a vector and its double give 1, orthogonal vectors give
// 0. b must be at least as long as a. A vector of zeros makes the result NaN, which fails a >=
// check.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// An operator that does not occur has no entry. The tests therefore use count() where absence is
// allowed or expected, and at(), which throws on a missing key, where the operator must be there.
std::map<std::string, int> op_counts(const onnx::GraphProto& g) {
  std::map<std::string, int> counts;
  for (const auto& n : g.node()) ++counts[n.op_type()];
  return counts;
}

// A one-node float model y = Gemm(x, W, C) or MatMul(x, W), W a constant.
// With `alternating`, weights change sign from one row of K to the next.
onnx::ModelProto linear_model(const std::string& op, std::int64_t k, std::int64_t n, bool trans_b, float alpha,
                              float beta, std::int64_t opset = 14, bool alternating = false) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.set_producer_name("tavrin-test");
  model.set_doc_string("a linear layer");
  auto* o = model.add_opset_import();
  o->set_version(opset);
  auto* g = model.mutable_graph();
  g->set_name("linear");
  // Describes a float tensor of fixed shape. Inputs and outputs have two rows, so a run covers a
  // batch and not just a single vector.
  const auto value = [](onnx::ValueInfoProto* v, const std::string& name, const std::vector<std::int64_t>& dims) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (const auto d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
  };
  value(g->add_input(), "x", {2, k});
  value(g->add_output(), "y", {2, n});
  auto* w = g->add_initializer();
  w->set_name("W");
  w->set_data_type(onnx::TensorProto::FLOAT);
  // transB = 1 means the weight is stored as N x K and Gemm transposes it before multiplying, so
  // the dimensions swap while the layer still maps K inputs to N outputs.
  w->add_dims(trans_b ? n : k);
  w->add_dims(trans_b ? k : n);
  // The factor 1 + i % 5 spreads the magnitudes up to nearly 5, so the columns do not share one
  // range and the scale per column differs from the scale per matrix.
  for (std::int64_t i = 0; i < k * n; ++i) {
    const float v = std::sin(static_cast<float>(i) * 0.37f) * static_cast<float>(1 + i % 5);
    // The row of K that flat element i belongs to. With k = 24 and n = 7, element 30 is in row 30
    // / 7 = 4 when stored as K x N, and in row 30 % 24 = 6 when stored as N x K.
    const std::int64_t row = trans_b ? i % k : i / n;
    // Alternating mode keeps the magnitude and takes the sign from the row: even rows positive,
    // odd rows negative, whichever way the weight is stored.
    w->add_float_data(alternating ? (row % 2 == 0 ? 1.0f : -1.0f) * std::abs(v) : v);
  }
  auto* node = g->add_node();
  node->set_name("layer");
  node->set_op_type(op);
  node->add_input("x");
  node->add_input("W");
  node->add_output("y");
  // MatMul has neither a bias nor attributes, so alpha and beta have no effect on a MatMul model.
  if (op == "Gemm") {
    auto* c = g->add_initializer();
    c->set_name("C");
    c->set_data_type(onnx::TensorProto::FLOAT);
    c->add_dims(n);
    // For n = 7 the bias runs from -1 to 2 in steps of 0.5, a different value for each column, so
    // a bias added to the wrong column shows up in the output.
    for (std::int64_t i = 0; i < n; ++i) c->add_float_data(0.5f * static_cast<float>(i) - 1.0f);
    node->add_input("C");
    // Fills the one value field that matches the attribute's type; the other argument is ignored.
    const auto attr = [&](const std::string& name, float f, std::int64_t i, bool is_float) {
      auto* a = node->add_attribute();
      a->set_name(name);
      if (is_float) {
        a->set_type(onnx::AttributeProto::FLOAT);
        a->set_f(f);
      } else {
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(i);
      }
    };
    attr("alpha", alpha, 0, true);
    attr("beta", beta, 0, true);
    attr("transB", 0, trans_b ? 1 : 0, false);
  }
  return model;
}

// Returns the value of the first matching entry, or an empty string when no form was recorded.
std::string recorded_form(const onnx::ModelProto& model) {
  for (const auto& e : model.metadata_props())
    if (e.key() == int8_form::kKey) return e.value();
  return {};
}

// Gemm attributes are folded into every form: the transposed weight, alpha in the weights
// and beta in the bias must give the float layer's numbers. The forms with full-range int8
// weights saturate on CPUs without VNNI, whose kernels add the products of neighbouring rows
// of K in 16 bits; their cases use weights whose sign alternates between those rows, so
// that the pairs cancel instead and every CPU gives the float numbers.
TEST(Quantize, LinearLayersMatchFloat) {
  struct Layer {
    std::string op;
    bool trans_b;
    float alpha, beta;
  };
  // Covers a layer without bias, a plain and a transposed Gemm, and two with scaling. The negative
  // alpha flips the sign of the weights once it is folded into them.
  const std::vector<Layer> layers = {
      {"MatMul", false, 1, 1}, {"Gemm", false, 1, 1},         {"Gemm", true, 1, 1},
      {"Gemm", true, 0.5f, 2}, {"Gemm", false, -1.5f, 0.25f},
  };
  // K and N differ, so a weight left untransposed would have the wrong shape instead of passing
  // unnoticed as it could with a square matrix.
  constexpr std::int64_t k = 24, n = 7;
  for (const Form form : {Form::S8Reduced, Form::U8U8, Form::S8, Form::QdqS8S8}) {
    for (const bool per_channel : {true, false}) {
      for (const auto& layer : layers) {
        SCOPED_TRACE(std::string(form_name(form)) + (per_channel ? " per channel " : " per tensor ") + layer.op +
                     " transB=" + std::to_string(layer.trans_b) + " alpha=" + std::to_string(layer.alpha) +
                     " beta=" + std::to_string(layer.beta));
        const bool full_range = form == Form::S8 || form == Form::QdqS8S8;
        // Declared before the sessions in this loop body, so the folder is removed after they are
        // closed.
        TempDir dir;
        write_model(linear_model(layer.op, k, n, layer.trans_b, layer.alpha, layer.beta, 14, full_range),
                    dir.path() / "float.onnx");
        Options options;
        options.form = form;
        options.per_channel = per_channel;
        const auto report = quantize_file(dir.path() / "float.onnx", dir.path() / "int8.onnx", options);
        EXPECT_EQ(report.quantized, 1u);
        EXPECT_EQ(report.kept, 0u);

        const auto quantized = read_model(dir.path() / "int8.onnx");
        EXPECT_EQ(recorded_form(quantized), form_name(form));
        const auto ops = op_counts(quantized.graph());
        EXPECT_EQ(ops.count("Gemm"), 0u);
        // The activations take one QuantizeLinear and DequantizeLinear pair, and the stored int8
        // weight takes the second DequantizeLinear. The product itself stays a float MatMul in
        // this form, so MatMul is only required to be gone from the others.
        if (form == Form::QdqS8S8) {
          EXPECT_EQ(ops.at("QuantizeLinear"), 1);
          EXPECT_EQ(ops.at("DequantizeLinear"), 2);
        } else {
          EXPECT_EQ(ops.count("MatMul"), 0u);
          EXPECT_EQ(ops.at("MatMulInteger"), 1);
          EXPECT_EQ(ops.at("DynamicQuantizeLinear"), 1);
        }
        for (const auto& t : quantized.graph().initializer()) {
          EXPECT_NE(t.name(), "W") << "float weight left behind";
          // The remaining initializers, such as scales and zero points, do not follow the weight's
          // range and are skipped.
          if (t.name() != "W_quantized") continue;
          const auto& bytes = t.raw_data();
          if (form == Form::U8U8) {
            // The full byte range: each column's (or the matrix's) extremes land on 0 and 255.
            EXPECT_EQ(t.data_type(), onnx::TensorProto::UINT8);
            // raw_data is a string of char, which may be signed. Without the casts the bytes 128
            // to 255 would compare as negative and sort below 0.
            const auto [lo, hi] = std::minmax_element(bytes.begin(), bytes.end(), [](char a, char b) {
              return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
            });
            EXPECT_EQ(static_cast<unsigned char>(*lo), 0);
            EXPECT_EQ(static_cast<unsigned char>(*hi), 255);
          } else {
            EXPECT_EQ(t.data_type(), onnx::TensorProto::INT8);
            const auto* q = reinterpret_cast<const std::int8_t*>(bytes.data());
            const auto [lo, hi] = std::minmax_element(q, q + bytes.size());
            // Scaling is symmetric, so the largest magnitude lands on the limit, on either the
            // positive or the negative side. A weight range of -40 to 63 passes for S8Reduced just
            // as -63 to 40 does.
            EXPECT_EQ(std::max(-int{*lo}, int{*hi}), form == Form::S8Reduced ? 63 : 127);
          }
        }

        std::vector<float> x(2 * k);
        // Values of both signs between -2 and 2, so the uint8 activations need a zero point other
        // than 0.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(static_cast<float>(i) * 0.9f) * 2.0f;
        auto float_session = open_session(dir.path() / "float.onnx");
        auto int8_session = open_session(dir.path() / "int8.onnx");
        const auto expected = run_first_output<float>(float_session, {ort::Array<float>({2, k}, x)});
        const auto actual = run_first_output<float>(int8_session, {ort::Array<float>({2, k}, x)});
        ASSERT_EQ(actual.size(), expected.size());
        // The largest output magnitude sets the tolerance for the whole output. A tolerance
        // relative to each value would leave next to no room for outputs near zero, where the
        // rounding error is no smaller.
        const float range = std::abs(*std::max_element(expected.begin(), expected.end(),
                                                       [](float a, float b) { return std::abs(a) < std::abs(b); }));
        // Seven-bit weights have about half the steps of eight-bit ones, hence twice the
        // allowance: with a range of 50, 3.0 for S8Reduced and 1.5 for the other forms.
        for (std::size_t i = 0; i < expected.size(); ++i)
          EXPECT_NEAR(actual[i], expected[i], (form == Form::S8Reduced ? 0.06f : 0.03f) * range) << i;
      }
    }
  }
}

// The case the u8s8 kernels of CPUs without VNNI get wrong with full-range int8 weights:
// large same-signed activations and weights, so that neighbouring products add up past
// the 16-bit range. The default form gives the float numbers on every CPU.
TEST(Quantize, DefaultFormHoldsWhereFullRangeWeightsSaturate) {
  constexpr std::int64_t k = 64, n = 4;
  auto model = linear_model("MatMul", k, n, false, 1, 1);
  auto* w = model.mutable_graph()->mutable_initializer(0);
  // Weights become 1.00, 1.01 and 1.02 in turn, so in the default form they all quantize to 62 or
  // 63, close to the limit and with the same sign.
  for (int i = 0; i < w->float_data_size(); ++i) w->set_float_data(i, 1.0f + 0.01f * static_cast<float>(i % 3));
  TempDir dir;
  write_model(model, dir.path() / "float.onnx");
  quantize_file(dir.path() / "float.onnx", dir.path() / "int8.onnx", {});
  std::vector<float> x(2 * k);
  // Neighbouring inputs are 1 and 2, which quantize to about 128 and 255 with a zero point of 0. A
  // pair of products then reaches at most (128 + 255) * 63 = 24129, below the 16-bit limit of
  // 32767; with weights up to 127 it would reach 48641.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0f + static_cast<float>(i % 2);
  auto float_session = open_session(dir.path() / "float.onnx");
  auto int8_session = open_session(dir.path() / "int8.onnx");
  const auto expected = run_first_output<float>(float_session, {ort::Array<float>({2, k}, x)});
  const auto actual = run_first_output<float>(int8_session, {ort::Array<float>({2, k}, x)});
  ASSERT_EQ(actual.size(), expected.size());
  // All inputs and weights are positive, so the expected values are too and the relative tolerance
  // cannot turn negative. An output is about 97, which allows an error of about 1.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 0.01f * expected[i]) << i;
}

// The torch-exported encoder: only the linear layers change, the file shrinks,
// the interface and metadata stay, and the hidden states keep their direction.
TEST(Quantize, TorchExportedEncoder) {
  for (const bool per_channel : {false, true}) {
    SCOPED_TRACE(per_channel ? "per channel" : "per tensor");
    TempDir dir;
    const auto input = source_dir() / "tests/models/bert-tiny/model-optimized.onnx";
    const auto output = dir.path() / "model-quantized.onnx";
    Options options;
    options.per_channel = per_channel;
    const auto report = quantize_file(input, output, options);
    EXPECT_GT(report.quantized, 0u);

    const auto before = read_model(input);
    const auto after = read_model(output);
    const auto ops_before = op_counts(before.graph());
    const auto ops_after = op_counts(after.graph());
    // MatMul nodes left in float may number zero, in which case the map has no entry and at()
    // would throw.
    EXPECT_EQ(ops_after.count("MatMul") ? ops_after.at("MatMul") : 0,
              ops_before.at("MatMul") - static_cast<int>(report.quantized));
    EXPECT_EQ(ops_after.at("MatMulInteger"), static_cast<int>(report.quantized));
    for (const auto& op : {"LayerNormalization", "Softmax", "Gather", "Erf"}) {
      EXPECT_EQ(ops_after.count(op), ops_before.count(op)) << op;
    }
    ASSERT_EQ(after.graph().input_size(), before.graph().input_size());
    for (int i = 0; i < before.graph().input_size(); ++i)
      EXPECT_EQ(after.graph().input(i).DebugString(), before.graph().input(i).DebugString());
    ASSERT_EQ(after.graph().output_size(), before.graph().output_size());
    for (int i = 0; i < before.graph().output_size(); ++i)
      EXPECT_EQ(after.graph().output(i).name(), before.graph().output(i).name());
    EXPECT_EQ(after.producer_name(), before.producer_name());
    EXPECT_EQ(after.graph().name(), before.graph().name());
    EXPECT_EQ(after.domain(), before.domain());
    EXPECT_NE(after.doc_string().find("quantized"), std::string::npos);
    EXPECT_EQ(after.opset_import(0).DebugString(), before.opset_import(0).DebugString());

    auto float_session = open_session(input);
    auto int8_session = open_session(output);
    EXPECT_EQ(int8_session.inputs(), float_session.inputs());
    EXPECT_EQ(int8_session.outputs(), float_session.outputs());
    EXPECT_NE(int8_session.metadata().model_metadata_get_description.find("quantized"), std::string::npos);
    // The form is recorded for servers, which read it back through the runtime.
    EXPECT_EQ(recorded_form(after), int8_form::kS8Reduced);
    // Compares the whole map, so an extra metadata entry would fail the test as much as a missing
    // one.
    EXPECT_EQ(int8_session.metadata().custom,
              (std::map<std::string, std::string>{{std::string(int8_form::kKey), std::string(int8_form::kS8Reduced)}}));
    EXPECT_TRUE(float_session.metadata().custom.empty());

    constexpr std::size_t tokens = 40;
    std::vector<std::int64_t> ids(tokens), mask(tokens, 1), types(tokens, 0);
    // Fixed, spread-out ids between 101 and 20100: token 0 gets 101, token 3 gets 101 + 23757 %
    // 20000 = 3858. Every run sees the same sequence.
    for (std::size_t i = 0; i < tokens; ++i) ids[i] = static_cast<std::int64_t>(101 + (i * 7919) % 20000);
    // Builds new arrays for each session, since run_first_output moves its inputs into the run.
    // The arrays carry no names, so ids, mask and types must stay in the order of the model's
    // inputs.
    const auto arrays = [&] {
      return std::vector<ort::Array<std::int64_t>>{{{1, tokens}, ids}, {{1, tokens}, mask}, {{1, tokens}, types}};
    };
    const auto expected = run_first_output(float_session, arrays());
    const auto actual = run_first_output(int8_session, arrays());
    ASSERT_EQ(actual.size(), expected.size());
    // The batch holds one sequence, so the output divides evenly among its tokens; 5120 floats
    // over 40 tokens would give 128 per token.
    const std::size_t hidden = expected.size() / tokens;
    for (std::size_t t = 0; t < tokens; ++t) {
      const std::vector<float> a(expected.begin() + long(t * hidden), expected.begin() + long((t + 1) * hidden));
      const std::vector<float> b(actual.begin() + long(t * hidden), actual.begin() + long((t + 1) * hidden));
      // Checked token by token, so one badly quantized position cannot hide behind the average of
      // the others.
      EXPECT_GE(cosine(a, b), 0.99) << "token " << t;
    }
  }
}

// A weight also read elsewhere (tied embeddings) keeps its float copy; excluded nodes stay float.
TEST(Quantize, SharedWeightsAndExclusions) {
  TempDir dir;
  auto model = linear_model("MatMul", 8, 4, false, 1, 1);
  auto* g = model.mutable_graph();
  // The Identity node gives W a second reader whose result is a graph output, so dropping the
  // float weight would leave that node without its input.
  auto* extra = g->add_node();
  extra->set_op_type("Identity");
  extra->add_input("W");
  extra->add_output("w_copy");
  auto* out = g->add_output();
  out->set_name("w_copy");
  out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  // Quantization works in place, so each half of the test gets its own copy of the untouched
  // model.
  auto shared = model;
  Options options;
  EXPECT_EQ(quantize_model(shared, options).quantized, 1u);
  int floats = 0;
  for (const auto& t : shared.graph().initializer()) floats += t.name() == "W";
  // Exactly one: the float weight is neither removed nor duplicated beside its quantized version.
  EXPECT_EQ(floats, 1);

  auto excluded = model;
  // Exclusion goes by node name, here the one linear_model gives its node, not by operator or
  // weight name.
  options.exclude = {"layer"};
  const auto report = quantize_model(excluded, options);
  EXPECT_EQ(report.quantized, 0u);
  EXPECT_EQ(report.kept, 1u);
  EXPECT_EQ(op_counts(excluded.graph()).count("MatMulInteger"), 0u);
}

// A model quantized in two passes records both forms; a pass that quantizes nothing records none.
TEST(Quantize, RecordsTheFormsItWrote) {
  auto model = linear_model("MatMul", 8, 4, false, 1, 1);
  auto* second = model.mutable_graph()->add_node();
  *second = model.graph().node(0);
  // The copy above brings the name and output along, so both are replaced after it. Two nodes must
  // not write the same output in an ONNX graph; sharing the inputs x and W is allowed.
  second->set_name("second");
  second->set_output(0, "z");
  auto* out = model.mutable_graph()->add_output();
  *out = model.graph().output(0);
  out->set_name("z");

  Options options;
  options.form = Form::S8;
  options.exclude = {"layer", "second"};
  EXPECT_EQ(quantize_model(model, options).quantized, 0u);
  EXPECT_EQ(model.metadata_props_size(), 0);
  // Leaves "layer" to be quantized as S8. "second" still reads W, so the float weight has to
  // survive for the next pass.
  options.exclude = {"second"};
  EXPECT_EQ(quantize_model(model, options).quantized, 1u);
  EXPECT_EQ(recorded_form(model), "s8");
  options.form = Form::U8U8;
  options.exclude = {};
  // The count is 1 because "layer" is no longer a float MatMul after the pass before.
  EXPECT_EQ(quantize_model(model, options).quantized, 1u);
  EXPECT_EQ(recorded_form(model), "s8+u8u8");
  // The second form is joined to the existing value with a plus sign instead of being added as
  // another entry under the same key.
  EXPECT_EQ(model.metadata_props_size(), 1);
}

// linear_model's MatMul with W kept in `location` from `offset` on.
onnx::ModelProto external_model(const std::string& location, std::size_t offset) {
  auto model = linear_model("MatMul", 4, 4, false, 1, 1);
  auto* w = model.mutable_graph()->mutable_initializer(0);
  // The values leave the model while the dimensions stay, so the reader can still tell how many
  // floats to expect.
  w->clear_float_data();
  w->set_data_location(onnx::TensorProto::EXTERNAL);
  const auto entry = [&](const std::string& key, const std::string& value) {
    auto* e = w->add_external_data();
    e->set_key(key);
    e->set_value(value);
  };
  entry("location", location);
  entry("offset", std::to_string(offset));
  // The 4 x 4 weight has 16 floats, 64 bytes. ONNX stores these entries as strings, numbers
  // included.
  entry("length", std::to_string(16 * sizeof(float)));
  return model;
}

// Weights saved beside the model are read in; the output is a single file.
TEST(Quantize, ExternalDataIsReadIntoTheOutput) {
  TempDir dir;
  const auto inline_model = linear_model("MatMul", 4, 4, false, 1, 1);
  write_model(inline_model, dir.path() / "inline.onnx");
  const auto& floats = inline_model.graph().initializer(0).float_data();
  {
    std::ofstream data(dir.path() / "weights.bin", std::ios::binary);
    // Four bytes in front of the weights, matching the offset of 4 passed below. A reader that
    // ignored the offset would take them for the first float and the graphs would differ.
    data << "pad!";
    data.write(reinterpret_cast<const char*>(floats.data()),
               static_cast<std::streamsize>(floats.size() * sizeof(float)));
  }
  write_model(external_model("weights.bin", 4), dir.path() / "external.onnx");
  quantize_file(dir.path() / "external.onnx", dir.path() / "from-external.onnx", {});
  quantize_file(dir.path() / "inline.onnx", dir.path() / "from-inline.onnx", {});
  const auto a = read_model(dir.path() / "from-external.onnx");
  const auto b = read_model(dir.path() / "from-inline.onnx");
  // Byte equality of the graphs covers the weights, scales and node names, and shows that no
  // reference to the data file is left.
  EXPECT_EQ(a.graph().SerializeAsString(), b.graph().SerializeAsString());

  onnx::ModelProto still_external = external_model("weights.bin", 4);
  // quantize_model gets no path, so it has no folder in which to look for the weights and must
  // refuse.
  EXPECT_THROW(quantize_model(still_external, {}), QuantizeError);
}

TEST(Quantize, RefusesWhatItCannotQuantize) {
  TempDir dir;
  const auto garbage = dir.path() / "garbage.onnx";
  std::ofstream(garbage) << "this is not a model at all";
  const auto empty = dir.path() / "empty.onnx";
  std::ofstream(empty).close();

  // No weights.bin is ever written in this folder, so the reference is well formed but leads
  // nowhere.
  write_model(external_model("weights.bin", 0), dir.path() / "no-data-file.onnx");
  write_model(external_model("../weights.bin", 0), dir.path() / "escapes.onnx");
  write_model(external_model("/etc/passwd", 0), dir.path() / "absolute.onnx");
  std::ofstream(dir.path() / "short.bin") << "12345678";
  // The file has 8 bytes, while offset 4 plus 64 bytes of weights needs 68.
  write_model(external_model("short.bin", 4), dir.path() / "short.onnx");
  // DynamicQuantizeLinear first appears in opset 11, so a model at opset 10 cannot hold the
  // quantized layer.
  write_model(linear_model("MatMul", 4, 4, false, 1, 1, 10), dir.path() / "opset10.onnx");

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {garbage, "not an ONNX model"},
      {empty, "not an ONNX model"},
      {source_dir() / "tests/models/edge-not-a-model/model-optimized.onnx", "not an ONNX model"},
      {dir.path() / "missing.onnx", "cannot read"},
      {dir.path() / "no-data-file.onnx", "cannot read external data"},
      {dir.path() / "escapes.onnx", "outside the model's folder"},
      {dir.path() / "absolute.onnx", "outside the model's folder"},
      {dir.path() / "short.onnx", "shorter than"},
      {dir.path() / "opset10.onnx", "opset 11"},
  };
  // DequantizeLinear takes a scale per column from opset 13 on. At opset 12 the QDQ form is
  // therefore refused per channel and accepted per tensor. Both calls use the same model, so the
  // refused one must leave its MatMul in place.
  auto opset12 = linear_model("MatMul", 4, 4, false, 1, 1, 12);
  Options qdq;
  qdq.form = Form::QdqS8S8;
  EXPECT_THROW(quantize_model(opset12, qdq), QuantizeError);
  qdq.per_channel = false;
  EXPECT_EQ(quantize_model(opset12, qdq).quantized, 1u);

  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.string());
    try {
      // All cases share one output path, so a file left behind by one of them would also fail the
      // checks of those after it.
      quantize_file(path, dir.path() / "out.onnx", {});
      ADD_FAILURE() << "no error";
    } catch (const QuantizeError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out.onnx"));
  }
}

}  // namespace
}  // namespace tavrin::quantize
