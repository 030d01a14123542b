/*
 * Rewrites an ONNX model so that MatMul and Gemm nodes with constant float weights compute with
 * 8-bit integers. quantize_file loads the model, pulls external weights into it, passes it to
 * quantize_model and writes the result through a temporary file. quantize_model checks the opset,
 * runs a Rewriter over the main graph and records the form in the metadata. The Rewriter replaces
 * each suitable node by a small chain of nodes, shares the quantized activations between chains
 * and finally removes float weights that have lost their last reader. Refusals are thrown as
 * QuantizeError.
 */
#include "src/quantize/quantize.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "src/lib/cpu_features.h"

namespace tavrin::quantize {
namespace {

using onnx::NodeProto;
using onnx::TensorProto;

// With uint8 activations, two products at weight 63 sum to at most 2 * 255 * 63 = 32130, which
// fits int16; at 127 the sum can reach 64770, which does not. Instructions that add such pairs in
// 16 bits therefore saturate with the full range.
constexpr float kInt8Max = 127.0f;
constexpr float kReducedMax = 63.0f;

// Reads either way ONNX stores floats, as raw bytes or as a typed list, and throws when the amount
// of data disagrees with the dims. A tensor without dims is a scalar and counts as one value.
std::vector<float> float_values(const TensorProto& t) {
  std::size_t count = 1;
  for (const auto d : t.dims()) count *= static_cast<std::size_t>(d);
  std::vector<float> out(count);
  if (t.has_raw_data()) {
    if (t.raw_data().size() != count * sizeof(float)) {
      throw QuantizeError("initializer '" + t.name() + "' has " + std::to_string(t.raw_data().size()) +
                          " bytes of data for " + std::to_string(count) + " floats");
    }
    std::memcpy(out.data(), t.raw_data().data(), count * sizeof(float));
  } else {
    if (static_cast<std::size_t>(t.float_data_size()) != count) {
      throw QuantizeError("initializer '" + t.name() + "' has " + std::to_string(t.float_data_size()) + " values for " +
                          std::to_string(count));
    }
    std::copy(t.float_data().begin(), t.float_data().end(), out.begin());
  }
  return out;
}

struct QuantizedWeight {
  std::string values;         // [rows, cols] row-major, one byte each (int8 or uint8)
  std::vector<float> scales;  // 1 or cols
  std::string zero_points;    // 1 or cols, of the values' type
};

// `w` is [rows, cols]; the scale (and zero point) of column c applies to every q[r][c].
// Symmetric int8 in [-limit, limit], zero point 0; or, `unsigned_range`, uint8 over
// [min(w, 0), max(w, 0)] with the zero point that keeps 0.0 exact.
QuantizedWeight quantize_weight(const std::vector<float>& w, std::size_t rows, std::size_t cols, bool per_channel,
                                float limit, bool unsigned_range) {
  const std::size_t groups = per_channel ? cols : 1;
  // Starting both bounds at 0 keeps 0 inside the range, even for a column whose values all have
  // the same sign.
  std::vector<float> lo(groups, 0.0f), hi(groups, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const float v = w[r * cols + c];
      // One NaN or infinity would spoil the scale of its whole group, so the weight is refused.
      if (!std::isfinite(v)) throw QuantizeError("weight holds a non-finite value");
      const std::size_t g = per_channel ? c : 0;
      lo[g] = std::min(lo[g], v);
      hi[g] = std::max(hi[g], v);
    }
  }
  QuantizedWeight q;
  q.scales.resize(groups);
  std::vector<float> zero(groups, 0.0f);
  for (std::size_t g = 0; g < groups; ++g) {
    // Symmetric example: a largest magnitude of 1.26 with limit 63 gives scale 0.02, and a weight
    // of 0.5 is stored as 25.
    const float span = unsigned_range ? (hi[g] - lo[g]) / 255.0f : std::max(-lo[g], hi[g]) / limit;
    // An all-zero column quantizes to zeros with any scale.
    q.scales[g] = span > 0.0f && std::isfinite(span) ? span : 1.0f;
    // Unsigned example: a range of -1 to 1.55 gives scale 2.55 / 255 = 0.01 and zero point 100, so
    // 0.0 is stored as exactly 100 and 0.5 as 150.
    if (unsigned_range) zero[g] = std::clamp(std::nearbyint(-lo[g] / q.scales[g]), 0.0f, 255.0f);
    q.zero_points.push_back(unsigned_range ? static_cast<char>(static_cast<std::uint8_t>(zero[g])) : '\0');
  }
  const float min = unsigned_range ? 0.0f : -limit;
  const float max = unsigned_range ? 255.0f : limit;
  q.values.resize(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t g = per_channel ? c : 0;
      // The clamp is needed because rounding the quotient and the zero point separately can land
      // one step outside the range.
      const float v = std::clamp(std::nearbyint(w[r * cols + c] / q.scales[g]) + zero[g], min, max);
      // The value passes through an 8-bit type of the right sign first: converting a float such as
      // 200 straight to a signed char would be undefined.
      q.values[r * cols + c] = unsigned_range ? static_cast<char>(static_cast<std::uint8_t>(v))
                                              : static_cast<char>(static_cast<std::int8_t>(v));
    }
  }
  return q;
}

// Rewrites the main graph of one model, in place. It keeps references to the model and the
// options, so both must outlive it, and run is meant to be called once, because it ends by
// rebuilding the initializer list that the recorded indexes point into.
class Rewriter {
 public:
  Rewriter(onnx::ModelProto& model, const Options& options)
      : model_(model), graph_(*model.mutable_graph()), options_(options) {
    // Names must be collected before anything is added, since fresh relies on the set to avoid
    // clashes.
    collect_names(graph_);
    for (int i = 0; i < graph_.initializer_size(); ++i) initializers_[graph_.initializer(i).name()] = i;
    // Initializers also listed as graph inputs can be overridden at run time.
    for (const auto& input : graph_.input()) overridable_.insert(input.name());
  }

  // Builds the new node list beside the old one. Replacement nodes are appended where the original
  // stood, so the list stays in the topological order ONNX requires. Nodes inside subgraphs are
  // copied along with their parent, unchanged.
  Report run() {
    Report report;
    std::vector<NodeProto> out;
    out.reserve(static_cast<std::size_t>(graph_.node_size()));
    for (const auto& node : graph_.node()) {
      const bool candidate = node.domain().empty() && (node.op_type() == "MatMul" || node.op_type() == "Gemm");
      if (!candidate) {
        out.push_back(node);
        continue;
      }
      const bool excluded = std::find(options_.exclude.begin(), options_.exclude.end(), node.name()) !=
                            options_.exclude.end();
      // When rewrite returns false it has appended nothing, so the original node can be copied as
      // it was.
      if (excluded || !rewrite(node, out)) {
        out.push_back(node);
        ++report.kept;
      } else {
        ++report.quantized;
      }
    }
    // Clearing ends the life of the original nodes, which is fine here because out holds copies or
    // replacements, not references.
    graph_.clear_node();
    for (auto& node : out) *graph_.add_node() = std::move(node);
    // Has to follow the node swap: the search for remaining readers looks at the graph's current
    // nodes.
    drop_unused(replaced_);
    return report;
  }

 private:
  // Finds the initializer behind a name, or null when the value is not fixed. An empty name is how
  // ONNX marks an omitted optional input.
  const TensorProto* constant(const std::string& name) const {
    if (name.empty() || overridable_.count(name) != 0) return nullptr;
    const auto it = initializers_.find(name);
    return it == initializers_.end() ? nullptr : &graph_.initializer(it->second);
  }

  // Returns base if it is free, otherwise base_1, base_2 and so on, and reserves the result so
  // that the next call cannot return it too.
  std::string fresh(const std::string& base) {
    std::string name = base;
    for (int i = 1; names_.count(name) != 0; ++i) name = base + "_" + std::to_string(i);
    names_.insert(name);
    return name;
  }

  // Gathers node names and value names into one set, including those inside subgraphs. A subgraph
  // can see the outer graph's values, so a new outer name must not collide with an inner one.
  void collect_names(const onnx::GraphProto& g) {
    for (const auto& v : g.input()) names_.insert(v.name());
    for (const auto& v : g.output()) names_.insert(v.name());
    for (const auto& v : g.value_info()) names_.insert(v.name());
    for (const auto& t : g.initializer()) names_.insert(t.name());
    for (const auto& n : g.node()) {
      names_.insert(n.name());
      for (const auto& v : n.input()) names_.insert(v);
      for (const auto& v : n.output()) names_.insert(v);
      for (const auto& a : n.attribute()) {
        if (a.has_g()) collect_names(a.g());
        for (const auto& sub : a.graphs()) collect_names(sub);
      }
    }
  }

  // Callers must use the returned name, which differs from base when base was already taken. Empty
  // dims make a scalar.
  std::string add_bytes(const std::string& base, int type, const std::vector<std::int64_t>& dims,
                        const std::string& bytes) {
    auto* t = graph_.add_initializer();
    t->set_name(fresh(base));
    t->set_data_type(type);
    for (const auto d : dims) t->add_dims(d);
    t->set_raw_data(bytes);
    return t->name();
  }

  std::string add_float(const std::string& base, const std::vector<std::int64_t>& dims,
                        const std::vector<float>& values) {
    auto* t = graph_.add_initializer();
    t->set_name(fresh(base));
    t->set_data_type(TensorProto::FLOAT);
    for (const auto d : dims) t->add_dims(d);
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    return t->name();
  }

  // The order of inputs and outputs is the operator's positional signature, so it must not be
  // rearranged.
  static NodeProto make_node(std::string name, const std::string& op, std::vector<std::string> inputs,
                             std::vector<std::string> outputs) {
    NodeProto n;
    n.set_name(std::move(name));
    n.set_op_type(op);
    for (auto& in : inputs) n.add_input(std::move(in));
    for (auto& o : outputs) n.add_output(std::move(o));
    return n;
  }
  static void set_int(NodeProto& node, const std::string& name, std::int64_t value) {
    auto* a = node.add_attribute();
    a->set_name(name);
    // ONNX readers look at the type to know which field of the attribute holds the value.
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(value);
  }

  // Activations feeding several MatMuls (query, key, value) are quantized once.
  struct Activation {
    // Outside the QDQ form, q names the uint8 tensor that DynamicQuantizeLinear produces, and
    // scale and zero_point its other two outputs.
    std::string q, scale, zero_point;  // the QDQ form: q is the dequantized float tensor
  };
  // Returns the quantized form of an input, appending the nodes that compute it on first use.
  // Later readers come further down the list, so they find the tensors already computed. The
  // reference stays valid as more entries are added, because std::map does not move its elements.
  const Activation& activation(const std::string& input, std::vector<NodeProto>& out) {
    const auto it = activations_.find(input);
    if (it != activations_.end()) return it->second;
    Activation a{fresh(input + "_quantized"), fresh(input + "_scale"), fresh(input + "_zero_point")};
    if (options_.form != Form::QdqS8S8) {
      out.push_back(
          make_node(fresh(input + "_QuantizeLinear"), "DynamicQuantizeLinear", {input}, {a.q, a.scale, a.zero_point}));
      return activations_.emplace(input, std::move(a)).first->second;
    }
    // Symmetric int8 with the scale max|x| / 127, floored so that an all-zero input
    // does not divide by zero.
    if (qdq_constants_.empty()) {
      // Created on the first activation and shared by the rest. The order matters, as the entries
      // are read by index below.
      qdq_constants_ = {add_float("qdq_int8_max", {}, {kInt8Max}),
                        add_float("qdq_smallest_scale", {}, {std::numeric_limits<float>::min()}),
                        add_bytes("qdq_zero_point", TensorProto::INT8, {}, std::string(1, '\0'))};
    }
    const auto abs = fresh(input + "_abs");
    const auto max = fresh(input + "_max");
    const auto raw_scale = fresh(input + "_raw_scale");
    const auto int8 = fresh(input + "_int8");
    // The chain from here computes scale = max|x| / 127 at run time. With a largest magnitude of
    // 2.54 the scale is 0.02, so 1.0 becomes 50 and is turned back into 1.0.
    out.push_back(make_node(fresh(input + "_Abs"), "Abs", {input}, {abs}));
    auto reduce = make_node(fresh(input + "_ReduceMax"), "ReduceMax", {abs}, {max});
    // Without kept dimensions the maximum over all axes is a scalar, which is what QuantizeLinear
    // needs for a single scale.
    set_int(reduce, "keepdims", 0);
    out.push_back(std::move(reduce));
    out.push_back(make_node(fresh(input + "_Div"), "Div", {max, qdq_constants_[0]}, {raw_scale}));
    out.push_back(make_node(fresh(input + "_Max"), "Max", {raw_scale, qdq_constants_[1]}, {a.scale}));
    out.push_back(
        make_node(fresh(input + "_QuantizeLinear"), "QuantizeLinear", {input, a.scale, qdq_constants_[2]}, {int8}));
    out.push_back(
        make_node(fresh(input + "_DequantizeLinear"), "DequantizeLinear", {int8, a.scale, qdq_constants_[2]}, {a.q}));
    // The shared constant takes the place of the name reserved above, since this form has no
    // computed zero point.
    a.zero_point = qdq_constants_[2];
    return activations_.emplace(input, std::move(a)).first->second;
  }

  // The fallback is the operator's default, which applies when a node leaves the attribute out.
  static float float_attribute(const NodeProto& node, const std::string& name, float fallback) {
    for (const auto& a : node.attribute())
      if (a.name() == name) return a.f();
    return fallback;
  }
  static std::int64_t int_attribute(const NodeProto& node, const std::string& name, std::int64_t fallback) {
    for (const auto& a : node.attribute())
      if (a.name() == name) return a.i();
    return fallback;
  }

  // Replaces one node by its quantized chain, or returns false to leave it in float. Each such
  // return comes before the first change to the graph or to out, and new conditions must keep to
  // that.
  bool rewrite(const NodeProto& node, std::vector<NodeProto>& out) {
    const bool gemm = node.op_type() == "Gemm";
    // The weight has to be the second input; a product whose constant is on the left stays in
    // float.
    if (node.input_size() < 2 || node.output_size() != 1) return false;
    const TensorProto* weight = constant(node.input(1));
    // The scales below belong to the columns of a matrix, so weights with another number of
    // dimensions are left alone.
    if (weight == nullptr || weight->data_type() != TensorProto::FLOAT || weight->dims_size() != 2) return false;
    if (weight->dims(0) <= 0 || weight->dims(1) <= 0) return false;

    float alpha = 1.0f;
    float beta = 1.0f;
    bool trans_b = false;
    const TensorProto* bias = nullptr;
    if (gemm) {
      // The new product takes the first input as it stands, with no step that would transpose it.
      if (int_attribute(node, "transA", 0) != 0) return false;
      trans_b = int_attribute(node, "transB", 0) != 0;
      alpha = float_attribute(node, "alpha", 1.0f);
      beta = float_attribute(node, "beta", 1.0f);
      if (node.input_size() > 2 && !node.input(2).empty()) {
        // The pointer is read again after new initializers have been added. That works because
        // protobuf's repeated message fields keep their elements in place while they grow.
        bias = constant(node.input(2));
        // A run-time bias scaled by beta would need its own Mul; rare enough to leave in float.
        if (bias == nullptr && beta != 1.0f) return false;
        if (bias != nullptr && bias->data_type() != TensorProto::FLOAT) return false;
      }
    }

    auto w = float_values(*weight);
    auto rows = static_cast<std::size_t>(weight->dims(0));
    auto cols = static_cast<std::size_t>(weight->dims(1));
    // Gemm with transB stores the weight the other way round. Transposing makes columns stand for
    // outputs again, as in MatMul: in a 2 by 3 weight, the element at row 1, column 2 moves from
    // index 5 of w to index 2 * 2 + 1 = 5 of t, and the one at row 0, column 1 from index 1 to
    // index 2.
    if (trans_b) {
      std::vector<float> t(w.size());
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) t[c * rows + r] = w[r * cols + c];
      w = std::move(t);
      std::swap(rows, cols);
    }
    // Folding alpha into the weights before the scales are chosen saves a multiplication at run
    // time. For MatMul it is 1 and changes nothing.
    for (auto& v : w) v *= alpha;
    const Form form = options_.form;
    const bool unsigned_weights = form == Form::U8U8;
    const auto q = quantize_weight(w, rows, cols, options_.per_channel,
                                   form == Form::S8Reduced ? kReducedMax : kInt8Max, unsigned_weights);

    // A weight read by two nodes is quantized for each of them, with that node's alpha and transB
    // folded in; fresh gives the second set suffixed names.
    const std::string& base = node.input(1);
    const int weight_type = unsigned_weights ? TensorProto::UINT8 : TensorProto::INT8;
    // One scale per column is a vector of length cols, a single scale is a scalar without dims.
    const std::vector<std::int64_t> scale_dims = options_.per_channel
                                                     ? std::vector<std::int64_t>{static_cast<std::int64_t>(cols)}
                                                     : std::vector<std::int64_t>{};
    const auto w_q = add_bytes(base + "_quantized", weight_type,
                               {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)}, q.values);
    const auto w_zp = add_bytes(base + "_zero_point", weight_type, scale_dims, q.zero_points);
    const auto w_scale = add_float(base + "_scale", scale_dims, q.scales);
    // Only marks the weight as a candidate; drop_unused keeps it if something still reads it.
    replaced_.insert(node.input(1));

    // Must come before the nodes below are appended, because it may append the nodes that produce
    // their inputs.
    const auto& a = activation(node.input(0), out);
    // Nodes may be unnamed in ONNX, but each output has a name that is unique in the graph.
    const std::string stem = node.name().empty() ? node.output(0) : node.name();
    const bool has_bias = gemm && node.input_size() > 2 && !node.input(2).empty();
    // The last node of the chain has to write the original output name, so that later readers need
    // no change. That is the product without a bias, and the Add with one.
    const std::string product = has_bias ? fresh(stem + "_output_product") : node.output(0);

    if (form == Form::QdqS8S8) {
      const auto w_float = fresh(base + "_dequantized");
      auto dq = make_node(fresh(stem + "_weight_DequantizeLinear"), "DequantizeLinear", {w_q, w_scale, w_zp},
                          {w_float});
      // Axis 1 ties the scales to the columns of the [rows, cols] weight.
      if (options_.per_channel) set_int(dq, "axis", 1);
      out.push_back(std::move(dq));
      out.push_back(make_node(fresh(stem + "_quant"), "MatMul", {a.q, w_float}, {product}));
    } else {
      const auto integer = fresh(stem + "_output_int32");
      const auto as_float = fresh(stem + "_output_cast");
      const auto scale = fresh(stem + "_scale");
      // MatMulInteger subtracts both zero points itself and yields int32 sums.
      out.push_back(make_node(fresh(stem + "_quant"), "MatMulInteger", {a.q, w_q, a.zero_point, w_zp}, {integer}));
      auto cast = make_node(fresh(stem + "_cast"), "Cast", {integer}, {as_float});
      set_int(cast, "to", TensorProto::FLOAT);
      out.push_back(std::move(cast));
      // The real product is the integer sum times both scales: a sum of 3000 with scales 0.02 and
      // 0.01 gives 3000 * 0.0002 = 0.6. A per-column scale broadcasts along the output's last
      // axis, which is the weight's columns.
      out.push_back(make_node(fresh(stem + "_scales_mul"), "Mul", {a.scale, w_scale}, {scale}));
      out.push_back(make_node(fresh(stem + "_output_scale_mul"), "Mul", {as_float, scale}, {product}));
    }

    if (has_bias) {
      std::string c = node.input(2);
      // A bias with beta 1 is added unchanged. A bias computed at run time gets here only with
      // beta 1, so the scaled copy is needed for constants alone.
      if (bias != nullptr && beta != 1.0f) {
        auto values = float_values(*bias);
        for (auto& v : values) v *= beta;
        // Keeping the original dims lets the scaled bias broadcast in Add as it did in Gemm.
        c = add_float(c + "_scaled", {bias->dims().begin(), bias->dims().end()}, values);
        replaced_.insert(node.input(2));
      }
      out.push_back(make_node(fresh(stem + "_bias_add"), "Add", {product, c}, {node.output(0)}));
    }
    return true;
  }

  // Collects the names a graph reads, including reads from subgraphs, which may refer to outer
  // initializers. Graph outputs count as reads too, since an initializer can be returned directly.
  static void collect_uses(const onnx::GraphProto& g, std::unordered_set<std::string>& used) {
    for (const auto& n : g.node()) {
      for (const auto& v : n.input()) used.insert(v);
      for (const auto& a : n.attribute()) {
        if (a.has_g()) collect_uses(a.g(), used);
        for (const auto& sub : a.graphs()) collect_uses(sub, used);
      }
    }
    for (const auto& v : g.output()) used.insert(v.name());
  }

  // Float weights now read by nothing (tied weights still read elsewhere stay).
  void drop_unused(const std::set<std::string>& candidates) {
    std::unordered_set<std::string> used;
    collect_uses(graph_, used);
    auto* inits = graph_.mutable_initializer();
    std::vector<TensorProto> kept;
    kept.reserve(static_cast<std::size_t>(inits->size()));
    for (auto& t : *inits) {
      // Both conditions are needed: an initializer that was unused from the start is not a
      // candidate and stays, and an embedding matrix shared with a Gather is a candidate but still
      // used.
      if (candidates.count(t.name()) != 0 && used.count(t.name()) == 0) continue;
      kept.push_back(std::move(t));
    }
    // The kept tensors were moved out first, so clearing loses nothing, and they return in their
    // old order. Indexes in initializers_ are out of date from here on.
    inits->Clear();
    for (auto& t : kept) *inits->Add() = std::move(t);
  }

  onnx::ModelProto& model_;
  onnx::GraphProto& graph_;
  const Options& options_;
  std::unordered_set<std::string> names_;
  // Index of each original initializer by name. Additions go to the end of the list, so the
  // indexes hold until drop_unused runs.
  std::unordered_map<std::string, int> initializers_;
  std::unordered_set<std::string> overridable_;
  // Keyed by the name of the float input.
  std::map<std::string, Activation> activations_;
  // Original weights and biases that a rewritten node no longer reads.
  std::set<std::string> replaced_;
  std::vector<std::string> qdq_constants_;  // int8 max, smallest scale, zero point
};

// Looks beyond initializers: a tensor can also sit in a node attribute, as with Constant, or in a
// nested subgraph.
bool has_external_data(const onnx::GraphProto& g) {
  for (const auto& t : g.initializer())
    if (t.data_location() == TensorProto::EXTERNAL) return true;
  for (const auto& n : g.node()) {
    for (const auto& a : n.attribute()) {
      if (a.has_t() && a.t().data_location() == TensorProto::EXTERNAL) return true;
      if (a.has_g() && has_external_data(a.g())) return true;
      for (const auto& sub : a.graphs())
        if (has_external_data(sub)) return true;
    }
  }
  return false;
}

// Reads weights kept in files beside the model into the model itself, so the
// result is one file. Locations must stay inside the model's folder.
void inline_external(TensorProto& t, const std::filesystem::path& folder) {
  if (t.data_location() != TensorProto::EXTERNAL) return;
  std::string location;
  std::uint64_t offset = 0;
  // Left empty when the entry is absent, which means everything from offset to the end of the
  // file.
  std::optional<std::uint64_t> length;
  for (const auto& entry : t.external_data()) {
    // std::stoull throws on text that is not a number or does not fit; the error is rethrown with
    // the tensor and the key named.
    try {
      if (entry.key() == "location") location = entry.value();
      if (entry.key() == "offset") offset = std::stoull(entry.value());
      if (entry.key() == "length") length = std::stoull(entry.value());
    } catch (const std::exception&) {
      throw QuantizeError("initializer '" + t.name() + "' has a bad external data entry '" + entry.key() + "'");
    }
  }
  const std::filesystem::path relative(location);
  // Looks for ".." among the path's parts without resolving them, so "a/../w.bin" is refused
  // although it would lead back into the folder.
  const bool escapes = std::any_of(relative.begin(), relative.end(), [](const auto& part) { return part == ".."; });
  if (location.empty() || relative.is_absolute() || escapes) {
    throw QuantizeError("initializer '" + t.name() + "' names external data outside the model's folder: '" + location +
                        "'");
  }
  const auto path = folder / relative;
  // Opening at the end makes the first tellg return the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw QuantizeError("cannot read external data " + path.string() + " of initializer '" + t.name() + "'");
  const auto size = static_cast<std::uint64_t>(in.tellg());
  // The comparison keeps the unsigned subtraction from wrapping when the offset lies past the end;
  // the check below then reports it.
  const std::uint64_t count = length.value_or(size >= offset ? size - offset : 0);
  // Written as a subtraction so that no sum of offset and count can overflow. With size 100 and
  // offset 40, a missing length gives 60 bytes, and a length of 70 is refused.
  if (offset > size || count > size - offset) {
    throw QuantizeError("external data " + path.string() + " is shorter than initializer '" + t.name() + "' needs");
  }
  std::string bytes(static_cast<std::size_t>(count), '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(count)))
    throw QuantizeError("cannot read external data " + path.string());
  // The external entries and the location flag go together with the new bytes, so that readers of
  // the tensor take the raw data and do not look for a file.
  t.clear_external_data();
  t.set_data_location(TensorProto::DEFAULT);
  t.set_raw_data(std::move(bytes));
}

// Visits the same places as has_external_data, so a place added to one has to be added to the
// other; otherwise quantize_model would still refuse the file.
void inline_external(onnx::GraphProto& g, const std::filesystem::path& folder) {
  for (auto& t : *g.mutable_initializer()) inline_external(t, folder);
  for (auto& n : *g.mutable_node()) {
    for (auto& a : *n.mutable_attribute()) {
      if (a.has_t()) inline_external(*a.mutable_t(), folder);
      if (a.has_g()) inline_external(*a.mutable_g(), folder);
      for (auto& sub : *a.mutable_graphs()) inline_external(sub, folder);
    }
  }
}

}  // namespace

std::string_view form_name(Form form) {
  switch (form) {
    case Form::U8U8: return int8_form::kU8U8;
    case Form::S8Reduced: return int8_form::kS8Reduced;
    case Form::S8: return int8_form::kS8;
    case Form::QdqS8S8: return int8_form::kQdqS8S8;
  }
  // Reached only by a value outside the four forms listed above.
  return {};
}

// Compares against form_name, so the two cannot disagree on spelling. A new form has to be added
// to this list as well as to that switch.
std::optional<Form> parse_form(std::string_view name) {
  for (const Form f : {Form::U8U8, Form::S8Reduced, Form::S8, Form::QdqS8S8})
    if (form_name(f) == name) return f;
  return std::nullopt;
}

// The checks come before the first change, so a model they refuse is left untouched. An exception
// from the Rewriter can leave some initializers already added, and the model should then be
// discarded.
Report quantize_model(onnx::ModelProto& model, const Options& options) {
  if (!model.has_graph() || model.ir_version() <= 0 || model.opset_import_size() == 0 ||
      model.graph().node_size() == 0 || model.graph().output_size() == 0) {
    throw QuantizeError("not an ONNX model (no graph, IR version or opset)");
  }
  // The Rewriter reads weights from the model itself, and no folder is known here from which to
  // load them.
  if (has_external_data(model.graph())) {
    throw QuantizeError("the model keeps weights in external data files; quantize it from its file (quantize_file)");
  }
  // Stays 0 if the model imports only other operator domains, and is then refused just below.
  std::int64_t opset = 0;
  for (const auto& o : model.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
  // DynamicQuantizeLinear needs opset 11; raising the opset could change other operators.
  if (opset < 11) {
    throw QuantizeError("the model's opset is " + std::to_string(opset) +
                        "; int8 quantization needs opset 11 or newer");
  }

  // DequantizeLinear takes one scale per column from opset 13 on.
  if (options.form == Form::QdqS8S8 && options.per_channel && opset < 13) {
    throw QuantizeError("the model's opset is " + std::to_string(opset) +
                        "; the QDQ form with one scale per column needs opset 13 or newer");
  }

  Report report = Rewriter(model, options).run();
  // Returning here keeps a model without quantized nodes from being labelled as int8.
  if (report.quantized == 0) return report;

  // The form decides where the model is accurate, so servers read it back from here.
  const std::string form(form_name(options.form));
  onnx::StringStringEntryProto* entry = nullptr;
  // An existing entry is reused, so that the key does not appear twice.
  for (auto& e : *model.mutable_metadata_props())
    if (e.key() == int8_form::kKey) entry = &e;
  if (entry == nullptr) {
    entry = model.add_metadata_props();
    entry->set_key(std::string(int8_form::kKey));
  }
  // A model quantized again in part holds layers of both forms.
  if (entry->value().empty()) {
    entry->set_value(form);
  } else if (("+" + entry->value() + "+").find("+" + form + "+") == std::string::npos) {
    // The plus signs on both sides make the search match whole names: s8 is not found in
    // "+s8-7bit+", so the value becomes "s8-7bit+s8", while adding s8 once more changes nothing.
    entry->set_value(entry->value() + "+" + form);
  }

  const std::string note = "int8 quantized (" + form + ", weights " +
                           (options.per_channel ? "per channel" : "per tensor") + ")";
  // An existing description is kept, with the note added after it in brackets.
  model.set_doc_string(model.doc_string().empty() ? note : model.doc_string() + " [" + note + "]");
  return report;
}

// Reads the whole input into memory before any output is opened, and puts the output in place only
// after every earlier step has succeeded.
Report quantize_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options) {
  std::error_code ec;
  // With an error code, a missing path yields false and no exception, and the open below then
  // reports it.
  if (std::filesystem::is_directory(input, ec)) throw QuantizeError(input.string() + " is a folder, not a model file");
  std::ifstream in(input, std::ios::binary);
  if (!in) throw QuantizeError("cannot read " + input.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw QuantizeError("cannot read " + input.string());
  // Protobuf measures messages in int, so a larger buffer could not be parsed.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw QuantizeError(input.string() +
                        " is over 2 GB; a single-file ONNX model cannot be, so save its weights as external data");
  }
  onnx::ModelProto model;
  // Empty input needs its own test, because protobuf accepts zero bytes as a message with no
  // fields set.
  if (bytes.empty() || !model.ParseFromString(bytes)) throw QuantizeError(input.string() + " is not an ONNX model");
  Report report;
  try {
    // Must precede quantize_model, which refuses external data. Locations are relative to the
    // folder of the input file.
    if (model.has_graph()) inline_external(*model.mutable_graph(), input.parent_path());
    report = quantize_model(model, options);
  } catch (const QuantizeError& e) {
    // Adds the file's path, which quantize_model does not know.
    throw QuantizeError(input.string() + ": " + e.what());
  }
  // Checked again because external weights now live inside the model, so it can be far larger than
  // the file that was read.
  if (model.ByteSizeLong() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw QuantizeError("the quantized model is over 2 GB, the limit of a single-file ONNX model");
  }
  std::string serialized;
  if (!model.SerializeToString(&serialized)) throw QuantizeError("cannot serialise the quantized model");
  // The temporary file sits in the output's folder, so the rename stays within one file system and
  // needs no copy.
  const auto partial = output.string() + ".partial";
  {
    // The enclosing block closes the stream before the file is renamed.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw QuantizeError("cannot write " + output.string());
    out.write(serialized.data(), static_cast<std::streamsize>(serialized.size()));
    // Flushing here brings out write errors, such as a full disk, that the destructor would
    // swallow.
    if (!out.flush()) throw QuantizeError("cannot write " + output.string());
  }
  std::filesystem::rename(partial, output, ec);
  if (ec) {
    // The outcome of the removal is ignored, since the failed rename is what gets reported.
    std::filesystem::remove(partial, ec);
    throw QuantizeError("cannot write " + output.string());
  }
  return report;
}

}  // namespace tavrin::quantize
