#pragma once
// Sessions: loading a model file, its description, and runs.
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/error.h"
#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/memory.h"
#include "onnxruntime/src/tensor/ndarray.h"
#include "onnxruntime/src/tensor/ort_owned_tensor.h"

namespace tavrin::ort {

// Dimensions: an absent entry is a dimension the model leaves open.
struct Input {
  std::string name;
  TensorElementDataType input_type = TensorElementDataType::Float;
  ModelDimensions dimensions;
  bool operator==(const Input&) const = default;
};

struct Output {
  std::string name;
  TensorElementDataType output_type = TensorElementDataType::Float;
  ModelDimensions dimensions;
  bool operator==(const Output&) const = default;
};

struct ModelMetadata {
  std::string model_metadata_get_producername;
  std::string model_metadata_get_graphname;
  std::string model_metadata_get_domain;
  std::string model_metadata_get_description;
  std::map<std::string, std::string> custom;  // the model's metadata_props
  bool operator==(const ModelMetadata&) const = default;
};

std::string to_string(const Input& input);

// The dimension list of a tensor description; rank 0 is InvalidDimensions.
OrtResult<std::vector<std::int64_t>> get_tensor_dimensions(Borrowed<const OrtTensorTypeAndShapeInfo> info);

class Session;

// The folder inside `forms` that holds the shared form of `model` for this machine:
// "<file name>-<key>", the key naming the file (its path, inode, size and modification time),
// the runtime's version, the processor and the optimisation level, so a replaced file, another
// runtime or another processor never meets an old form. Nullopt when the file cannot be examined.
std::optional<std::filesystem::path> shared_form_folder(const std::filesystem::path& forms,
                                                        const std::filesystem::path& model, int level);

class SessionBuilder {
 public:
  SessionBuilder(SessionBuilder&&) noexcept = default;
  SessionBuilder& operator=(SessionBuilder&&) noexcept = default;
  SessionBuilder(const SessionBuilder&) = delete;
  SessionBuilder& operator=(const SessionBuilder&) = delete;

  // Each step consumes the builder; on an error the builder is released.
  // Graph optimisation level: 0 none, 1 basic, 2 extended, 99 all.
  OrtResult<SessionBuilder> with_optimization_level(int level) &&;
  OrtResult<SessionBuilder> with_number_threads(std::int16_t threads) &&;
  // Whether the intra-op threads spin while they wait for work (the runtime's
  // default) or sleep at once, leaving the cores to other work.
  OrtResult<SessionBuilder> with_spinning(bool spin) &&;
  // Threads that spin between the steps of a run and sleep as soon as it ends, so
  // they leave the cores to other work between runs.
  OrtResult<SessionBuilder> with_spinning_only_in_runs() &&;
  // Loads the model through its shared form (see shared_form_folder) kept in `forms`, a folder
  // this user alone may write (made with mode 0700 when missing): the optimised graph with its
  // weights, pre-packed for this processor, in a data file the runtime maps, so every process
  // serving the same file on this machine holds one copy of them. The form is written on first
  // use through a temporary folder and a rename, its files read-only, their sizes and checksums
  // recorded beside them; nothing writes it in place afterwards. Before mapping, each process
  // checks the form against that record; one that fails is replaced (under a lock on `forms`, so
  // one process writes while the others wait), with a warning. When the form cannot be written
  // or loaded, the file itself is loaded, with a warning.
  OrtResult<SessionBuilder> with_shared_weights(std::filesystem::path forms) &&;
  OrtResult<Session> with_model_from_file(const std::filesystem::path& path) &&;

 private:
  friend class Environment;
  SessionBuilder(Environment env, Owned<OrtSessionOptions> options)
      : env_(std::move(env)), session_options_ptr_(std::move(options)) {}

  // The shared form's model file, checked, and written first when missing or damaged.
  OrtResult<std::filesystem::path> shared_form(const std::filesystem::path& model) const;

  Environment env_;
  Owned<OrtSessionOptions> session_options_ptr_;
  int level_ = 99;                              // the runtime's default
  std::optional<std::filesystem::path> forms_;  // set: through the shared form
};

class Session {
 public:
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<Input>& inputs() const noexcept { return inputs_; }
  const std::vector<Output>& outputs() const noexcept { return outputs_; }
  const ModelMetadata& metadata() const noexcept { return metadata_; }

  // One array per model input, in the order of inputs() (bound by position, not by name).
  // Gives one float tensor per model output, in the order of outputs(). Requires exclusive use.
  template <class T>
  OrtResult<std::vector<OrtOwnedTensor>> run(std::vector<Array<T>> input_arrays);

 private:
  friend class SessionBuilder;
  Session(std::vector<Input> inputs, std::vector<Output> outputs, ModelMetadata metadata, MemoryInfo memory_info,
          Environment env, Owned<OrtSession> session, Borrowed<OrtAllocator> allocator)
      : inputs_(std::move(inputs)),
        outputs_(std::move(outputs)),
        metadata_(std::move(metadata)),
        memory_info_(std::move(memory_info)),
        env_(std::move(env)),
        session_ptr_(std::move(session)),
        allocator_ptr_(allocator) {}

  // Members are destroyed bottom-up: the session first, then the environment handle, then
  // the memory information, then the descriptions.
  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
  ModelMetadata metadata_;
  MemoryInfo memory_info_;
  Environment env_;
  Owned<OrtSession> session_ptr_;
  Borrowed<OrtAllocator> allocator_ptr_ = nullptr;  // the runtime's default allocator
};

// Checks the arrays against the model inputs (count, rank, fixed dimensions) without a runtime call.
template <class T>
OrtResult<void> validate_input_shapes(const std::vector<Input>& inputs, const std::vector<Array<T>>& arrays);

}  // namespace tavrin::ort
