/*
 * Builds inference sessions on the ONNX Runtime C API and runs them. The builder passes through
 * rvalue setters, each of which hands it on, until with_model_from_file turns it into a session
 * that carries the model's input and output descriptions and metadata. When shared weights are
 * asked for, that call first finds or writes an optimized copy of the model in a folder next to
 * it, and falls back to the model itself if that fails. Session::run then checks the arrays
 * against the stored descriptions, passes them by position and wraps the results.
 */
#include "onnxruntime/src/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>

#include "onnxruntime/src/log.h"
#include "onnxruntime/src/page_cache.h"
#include "onnxruntime/src/tensor/ort_tensor.h"

namespace tavrin::ort {
namespace {

constexpr std::string_view kTarget = "onnxruntime::session";

std::string render_dimensions(const ModelDimensions& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    out += dims[i] ? std::to_string(*dims[i]) : "None";
  }
  return out + "]";
}

// The text, or `kind` carrying the raw bytes when they are not UTF-8.
OrtResult<std::string> copy_text(const char* text, OrtErrorKind kind) {
  // The text must be non-null; both callers check their owner first. The result is a copy, because
  // the runtime's buffer is freed when that owner goes.
  std::string_view s(text);
  if (!is_valid_utf8(s)) return OrtError(kind, OrtApiError{OrtApiError::Kind::IntoStringError, std::string(s)});
  return std::string(s);
}

struct TypeAndDims {
  TensorElementDataType type;
  ModelDimensions dims;
};

OrtResult<TypeAndDims> read_type_info(OrtTypeInfo* raw_type_info) {
  // Takes ownership on entry, so each return releases the type info. The dimensions are copied out
  // before that, since tensor_info points into it.
  TypeInfoPtr type_info(raw_type_info);
  if (!type_info) return OrtError::null_pointer("TypeInfo");
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  if (auto s = check_status(api().CastTypeInfoToTensorInfo(type_info.get(), &tensor_info),
                            OrtErrorKind::CastTypeInfoToTensorInfo);
      !s) {
    return std::move(s).error();
  }
  // Borrowed from the type info; null when the value is not a tensor (a sequence or map).
  if (tensor_info == nullptr) return OrtError::null_pointer("TensorInfo");
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto s = check_status(api().GetTensorElementType(tensor_info, &element), OrtErrorKind::TensorElementType); !s) {
    return std::move(s).error();
  }
  if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED) return OrtError(OrtErrorKind::UndefinedTensorElementType);
  auto dims = get_tensor_dimensions(tensor_info);
  if (!dims) return std::move(dims).error();
  // The cast keeps the number, so TensorElementDataType must number its types as the ONNX enum
  // does.
  TypeAndDims out{static_cast<TensorElementDataType>(element), {}};
  out.dims.reserve(dims->size());
  for (std::int64_t d : dims.value()) {
    // The runtime reports a dimension without a fixed size as -1. It becomes nullopt, which
    // validate_input_shapes accepts at any size: [-1, 3, 224] is later printed as [None, 3, 224].
    if (d == -1) {
      out.dims.emplace_back(std::nullopt);
    } else {
      out.dims.emplace_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(d) & 0xFFFFFFFFu));
    }
  }
  return out;
}

template <class T>
std::string render_arrays(const std::vector<Array<T>>& arrays) {
  constexpr std::size_t kMaxValues = 64;  // keeps the log line bounded for images and long windows
  std::string out = "[";
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& a = arrays[i];
    // An array of 100 values prints its first 64, followed by "... (36 more)".
    const std::size_t shown = std::min(a.size(), kMaxValues);
    out += fmt::format("Array {{ shape: [{}], values: [{}{}] }}", fmt::join(a.shape(), ", "),
                       fmt::join(a.values().begin(), a.values().begin() + static_cast<std::ptrdiff_t>(shown), ", "),
                       shown < a.size() ? fmt::format(", ... ({} more)", a.size() - shown) : "");
  }
  return out + "]";
}

std::string render_inputs(const std::vector<Input>& inputs) {
  std::string out = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_string(inputs[i]);
  }
  return out + "]";
}

// ---- shared form ----

constexpr const char* kFormModel = "model.onnx";
constexpr const char* kFormData = "model.onnx.data";

// The running hash that names the form folders. The order of the add calls matters as much as the
// bytes, so a change here or in the caller gives new names, and forms already on disk are no
// longer found.
struct Fnv1a {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      value ^= static_cast<unsigned char>(c);
      value *= 0x100000001b3ULL;
    }
    value ^= 0xff;  // a separator, so "ab"+"c" and "a"+"bc" differ
    value *= 0x100000001b3ULL;
  }
};

// The processor as the pre-packing sees it: model and feature flags of the first one listed.
std::string processor_identity() {
  std::ifstream in("/proc/cpuinfo");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) break;  // the end of the first processor
    // The list mixes the field names of x86 and Arm kernels; those a machine lacks add nothing.
    // The match is on the start of the line.
    for (const char* key : {"vendor_id", "model name", "flags", "Features", "CPU implementer", "CPU part"}) {
      if (line.rfind(key, 0) == 0) out += line + "\n";
    }
  }
  return out;
}

// Forces a file or folder to disk, so a renamed form is never found half-written after a crash.
void sync_path(const std::filesystem::path& path) {
  // Opening read-only works for folders too, and syncing a folder is what makes the names inside
  // it durable. Failures are ignored: they cost durability, not the form.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

OrtError form_error(std::string message) {
  return OrtError(OrtErrorKind::Session, OrtApiError::msg(std::move(message)));
}

}  // namespace

// Names the folder that a model's form belongs in, without creating it. The key covers the file's
// inode, size and modification time, the runtime version, the processor and the optimization
// level, so a change to one of them leads to another folder instead of a stale form. For
// model.onnx the result lies beside it as model.onnx.shared- followed by 16 hex digits. Nothing is
// returned when the path is not a regular file.
std::optional<std::filesystem::path> shared_form_folder(const std::filesystem::path& model, int level) {
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fnv1a key;
  // No device number: a network mount gets another one on each machine, the inode stays.
  key.add(fmt::format("{} {} {}.{:09}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  key.add(OrtGetApiBase()->GetVersionString());
  key.add(processor_identity());
  key.add(std::to_string(level));
  return model.parent_path() / fmt::format("{}.shared-{:016x}", model.filename().string(), key.value);
}

std::string to_string(const Input& input) {
  return fmt::format("Input {{ name: {}, input_type: {}, dimensions: {} }}", quote_escaped(input.name),
                     to_string(input.input_type), render_dimensions(input.dimensions));
}

OrtResult<std::vector<std::int64_t>> get_tensor_dimensions(const OrtTensorTypeAndShapeInfo* info) {
  std::size_t count = 0;
  if (auto s = check_status(api().GetDimensionsCount(info, &count), OrtErrorKind::GetDimensionsCount); !s) {
    return std::move(s).error();
  }
  // A scalar has no dimensions and ends here as an error, so a model with a scalar input or output
  // does not load.
  if (count == 0) return OrtError(OrtErrorKind::InvalidDimensions);
  std::vector<std::int64_t> dims(count);
  if (auto s = check_status(api().GetDimensions(info, dims.data(), count), OrtErrorKind::GetDimensions); !s) {
    return std::move(s).error();
  }
  return dims;
}

// ---- builder ----

void SessionBuilder::OptionsDeleter::operator()(OrtSessionOptions* p) const noexcept {
  // Logging may throw, and an exception leaving a noexcept deleter would end the process. It is
  // dropped here so that the release still happens.
  try {
    TraceScope scope("drop", kTarget);
    log(spdlog::level::debug, kTarget, "Dropping the session options.");
  } catch (...) {
  }
  api().ReleaseSessionOptions(p);
}

OrtResult<SessionBuilder> Environment::new_session_builder() && {
  Environment env = std::move(*this);
  OrtSessionOptions* options = nullptr;
  auto status = check_status(api().CreateSessionOptions(&options), OrtErrorKind::SessionOptions);
  // The builder owns the options before the status is read, so the two error returns release
  // whatever was created.
  SessionBuilder builder(std::move(env), options);
  if (!status) return std::move(status).error();
  if (options == nullptr) return OrtError::null_pointer("SessionOptions");
  return builder;
}

// The level is kept beside the runtime's options because it is part of the form's key. It is
// recorded only once the runtime has accepted it, so the two agree.
OrtResult<SessionBuilder> SessionBuilder::with_optimization_level(int level) && {
  SessionBuilder self = std::move(*this);
  auto status = check_status(api().SetSessionGraphOptimizationLevel(self.session_options_ptr_.get(),
                                                                    static_cast<GraphOptimizationLevel>(level)),
                             OrtErrorKind::SessionOptions);
  if (!status) return std::move(status).error();
  self.level_ = level;
  return self;
}

// The thread count is not part of the form's key, so processes that differ only in it use the same
// folder.
OrtResult<SessionBuilder> SessionBuilder::with_number_threads(std::int16_t threads) && {
  SessionBuilder self = std::move(*this);
  auto status = check_status(api().SetIntraOpNumThreads(self.session_options_ptr_.get(), static_cast<int>(threads)),
                             OrtErrorKind::SessionOptions);
  if (!status) return std::move(status).error();
  return self;
}

// Only sets a flag. The form is looked up or written when the model is loaded, after the other
// options are settled.
OrtResult<SessionBuilder> SessionBuilder::with_shared_weights() && {
  SessionBuilder self = std::move(*this);
  self.shared_weights_ = true;
  return self;
}

// Returns the path of the form's model file, writing the form if it is not there yet. A session is
// created on a private copy of the options, which makes the runtime save the optimized model and
// its weights; the folder is then synced and renamed into place. The model file's presence under
// the final name is the sign that the form is complete, so nothing may be written there directly.
OrtResult<std::filesystem::path> SessionBuilder::shared_form(const std::filesystem::path& model) const {
  const auto folder = shared_form_folder(model, level_);
  if (!folder) return form_error(fmt::format("{} is not a readable file", model.string()));
  std::error_code ec;
  if (std::filesystem::is_regular_file(*folder / kFormModel, ec)) return *folder / kFormModel;

  // Written in a private folder first: the form appears whole, under its final name, or not at all.
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep writers in different processes and threads apart. The
  // folder has the same parent as the final one, since a rename cannot cross file systems.
  const auto temporary = folder->parent_path() /
                         fmt::format(".{}.tmp-{}-{}", folder->filename().string(), ::getpid(), counter.fetch_add(1));
  // create_directory returns false with no error when the folder exists. That counts as a failure
  // too, as its content would belong to another writer.
  if (!std::filesystem::create_directory(temporary, ec) || ec) {
    return form_error(fmt::format("cannot create {}: {}", temporary.string(), ec ? ec.message() : "it exists"));
  }
  auto fail = [&](std::string message) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    return form_error(std::move(message));
  };

  const OrtApi& ort = api();
  OrtSessionOptions* raw_options = nullptr;
  // Cloning carries over the level and the thread count, while the output path and the entries
  // below stay off the builder's own options, which with_model_from_file uses afterwards to load.
  if (auto s = check_status(ort.CloneSessionOptions(session_options_ptr_.get(), &raw_options),
                            OrtErrorKind::SessionOptions);
      !s) {
    return fail(s.error().to_string());
  }
  std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options);
  const auto written = temporary / kFormModel;
  // The first entry moves the weights out of the model file into one beside it; the second stores
  // them there already packed, so that loading processes can map them ready for use.
  const std::pair<const char*, const char*> entries[] = {
      {"session.optimized_model_external_initializers_file_name", kFormData},
      {"session.save_external_prepacked_constant_initializers", "1"},
  };
  for (const auto& [key, value] : entries) {
    if (auto s = check_status(ort.AddSessionConfigEntry(options.get(), key, value), OrtErrorKind::SessionOptions); !s) {
      return fail(s.error().to_string());
    }
  }
  if (auto s = check_status(ort.SetOptimizedModelFilePath(options.get(), written.c_str()),
                            OrtErrorKind::SessionOptions);
      !s) {
    return fail(s.error().to_string());
  }
  OrtSession* raw_session = nullptr;
  // With an output path set, creating the session writes the optimized model as a side effect. The
  // status is examined only after the session is released and the heap trimmed, so both happen on
  // failure too.
  auto created = check_status(ort.CreateSession(env_.env_ptr(), model.c_str(), options.get(), &raw_session),
                              OrtErrorKind::Session);
  std::unique_ptr<OrtSession, Session::SessionDeleter>(raw_session).reset();  // only its writing was wanted
  // The writing session's heap (a copy of the weights and their packing) goes back to the
  // system, so the process that wrote the form holds no more than the ones that only map it.
  ::malloc_trim(0);
  if (!created) return fail(created.error().to_string());
  if (!std::filesystem::is_regular_file(written, ec)) return fail("the runtime wrote no model file");

  // The order matters: file contents, then the folder that lists them, then the rename, then the
  // parent folder. A rename made durable before the contents could leave an incomplete form under
  // the final name, which the check at the top would accept.
  for (const char* name : {kFormModel, kFormData}) sync_path(temporary / name);
  sync_path(temporary);
  // A folder that already holds files is not replaced, so the slower of two writers gets an error
  // here and its temporary folder is removed.
  std::filesystem::rename(temporary, *folder, ec);
  if (ec) {
    // Another process may have put the same form in place first; it is as good as ours.
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    if (std::filesystem::is_regular_file(*folder / kFormModel, ignored)) return *folder / kFormModel;
    return form_error(fmt::format("cannot rename {} to {}: {}", temporary.string(), folder->string(), ec.message()));
  }
  sync_path(folder->parent_path());
  log(spdlog::level::info, kTarget,
      fmt::format("Wrote the shared form of {} to {}.", model.string(), folder->string()));
  return *folder / kFormModel;
}

void Session::SessionDeleter::operator()(OrtSession* p) const noexcept {
  try {
    TraceScope scope("drop", kTarget);
    log(spdlog::level::debug, kTarget, "Dropping the session.");
  } catch (...) {
  }
  api().ReleaseSession(p);
}

OrtResult<Session> SessionBuilder::with_model_from_file(const std::filesystem::path& path) && {
  SessionBuilder self = std::move(*this);  // released on every path out of here
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return OrtError::file_does_not_exist(path.string());
  const OrtApi& ort = api();

  // Loads one file with the builder's options, for the shared form and the plain model alike. The
  // handle has its owner before the status is read.
  auto create =
      [&](const std::filesystem::path& file) -> OrtResult<std::unique_ptr<OrtSession, Session::SessionDeleter>> {
    OrtSession* raw = nullptr;
    auto created = check_status(ort.CreateSession(self.env_.env_ptr(), file.c_str(), self.session_options_ptr_.get(),
                                                  &raw),
                                OrtErrorKind::Session);
    std::unique_ptr<OrtSession, Session::SessionDeleter> owner(raw);
    if (!created) return std::move(created).error();
    if (!owner) return OrtError::null_pointer("Session");
    return owner;
  };
  // Empty means that the model itself has to be loaded, either because no shared weights were
  // asked for or because the form failed.
  std::optional<OrtResult<std::unique_ptr<OrtSession, Session::SessionDeleter>>> shared;
  if (self.shared_weights_) {
    auto form = self.shared_form(path);
    if (form) {
      // This has to come before the session is created: once the weights are mapped, their pages
      // can no longer be dropped from the cache. A failure costs only speed, so it is logged and
      // the load goes on.
      if (const auto not_cached = cache_in_base_pages(form.value().parent_path() / kFormData); !not_cached.empty()) {
        log(spdlog::level::debug, kTarget,
            fmt::format("The shared weights stay as the page cache has them: {}", not_cached));
      }
      shared = create(form.value());
    }
    // Two failures end up here: the form could not be found or written, or it could not be loaded.
    // Clearing shared sends both to the plain load below, so a broken form costs memory but does
    // not stop the load.
    const OrtError* why = !form ? &form.error() : (shared && !*shared) ? &shared->error() : nullptr;
    if (why != nullptr) {
      log(spdlog::level::warn, kTarget,
          fmt::format("The shared form of {} could not be used, so this process holds its own copy of the weights: {}",
                      path.string(), why->to_string()));
      shared.reset();
    }
  }
  auto loaded = shared ? std::move(*shared) : create(path);
  if (!loaded) return std::move(loaded).error();
  std::unique_ptr<OrtSession, Session::SessionDeleter> session = std::move(loaded).value();

  // This is the runtime's own default allocator, so it is not released here. It frees the names
  // and metadata texts below and is kept by the session.
  OrtAllocator* allocator = nullptr;
  if (auto s = check_status(ort.GetAllocatorWithDefaultOptions(&allocator), OrtErrorKind::Allocator); !s) {
    return std::move(s).error();
  }
  if (allocator == nullptr) return OrtError::null_pointer("Allocator");

  auto memory_info = MemoryInfo::create();
  if (!memory_info) return std::move(memory_info).error();

  std::size_t input_count = 0;
  std::size_t output_count = 0;
  if (auto s = check_status(ort.SessionGetInputCount(session.get(), &input_count), OrtErrorKind::InOutCount); !s) {
    return std::move(s).error();
  }
  if (auto s = check_status(ort.SessionGetOutputCount(session.get(), &output_count), OrtErrorKind::InOutCount); !s) {
    return std::move(s).error();
  }
  if (input_count == 0 || output_count == 0) {
    return OrtError(OrtErrorKind::InOutCount, OrtApiError::msg("No nodes in model"));
  }

  // Name, element type and dimensions of input or output `i`.
  auto describe = [&](bool is_input, std::size_t i) -> OrtResult<std::pair<std::string, TypeAndDims>> {
    char* raw_name = nullptr;
    auto named = check_status(is_input ? ort.SessionGetInputName(session.get(), i, allocator, &raw_name)
                                       : ort.SessionGetOutputName(session.get(), i, allocator, &raw_name),
                              OrtErrorKind::InputName);
    // The name has to go back to the allocator that made it, even when the status is an error.
    AllocatedString name_owner(raw_name, AllocatorFreeDeleter{allocator});
    if (!named) return std::move(named).error();
    if (!name_owner) return OrtError::null_pointer("InputName");
    auto name = copy_text(name_owner.get(), OrtErrorKind::StringConversion);
    if (!name) return std::move(name).error();

    OrtTypeInfo* type_info = nullptr;
    auto typed = check_status(is_input ? ort.SessionGetInputTypeInfo(session.get(), i, &type_info)
                                       : ort.SessionGetOutputTypeInfo(session.get(), i, &type_info),
                              OrtErrorKind::GetTypeInfo);
    if (!typed) {
      // On failure the type info, if there is one, is released here; on success read_type_info
      // takes it over.
      TypeInfoPtr drop(type_info);
      return std::move(typed).error();
    }
    auto type = read_type_info(type_info);
    if (!type) return std::move(type).error();
    return std::pair{std::move(name).value(), std::move(type).value()};
  };

  std::vector<Input> inputs;
  inputs.reserve(input_count);
  for (std::size_t i = 0; i < input_count; ++i) {
    auto d = describe(true, i);
    if (!d) return std::move(d).error();
    inputs.push_back(Input{std::move(d->first), d->second.type, std::move(d->second.dims)});
  }
  std::vector<Output> outputs;
  outputs.reserve(output_count);
  for (std::size_t i = 0; i < output_count; ++i) {
    auto d = describe(false, i);
    if (!d) return std::move(d).error();
    outputs.push_back(Output{std::move(d->first), d->second.type, std::move(d->second.dims)});
  }

  OrtModelMetadata* raw_metadata = nullptr;
  auto got_metadata = check_status(ort.SessionGetModelMetadata(session.get(), &raw_metadata),
                                   OrtErrorKind::GetModelMetadata);
  ModelMetadataPtr metadata_owner(raw_metadata);
  if (!got_metadata) return std::move(got_metadata).error();
  if (!metadata_owner) return OrtError::null_pointer("ModelMetadata");

  using Getter = OrtStatus*(ORT_API_CALL*)(const OrtModelMetadata*, OrtAllocator*, char**)NO_EXCEPTION;
  struct Field {
    Getter getter;
    OrtErrorKind kind;
    const char* object_name;
    std::string* target;
  };
  ModelMetadata metadata;
  // Each row pairs a getter with the error kind it reports and the string it fills. The targets
  // point into metadata, which must stay put until the loop is done.
  const Field fields[] = {
      {ort.ModelMetadataGetProducerName, OrtErrorKind::ModelMetadataGetProducerName, "ModelMetadataProducerName",
       &metadata.model_metadata_get_producername},
      {ort.ModelMetadataGetGraphName, OrtErrorKind::ModelMetadataGetGraphName, "model_metadata_get_graphname",
       &metadata.model_metadata_get_graphname},
      {ort.ModelMetadataGetDomain, OrtErrorKind::ModelMetadataGetDomain, "model_metadata_get_domain",
       &metadata.model_metadata_get_domain},
      {ort.ModelMetadataGetDescription, OrtErrorKind::ModelMetadataGetDescription, "model_metadata_get_description",
       &metadata.model_metadata_get_description},
  };
  for (const Field& f : fields) {
    char* raw = nullptr;
    auto s = check_status(f.getter(metadata_owner.get(), allocator, &raw), f.kind);
    AllocatedString owner(raw, AllocatorFreeDeleter{allocator});
    if (!s) return std::move(s).error();
    if (!owner) return OrtError::null_pointer(f.object_name);
    // Text that is not UTF-8 is reported with the kind of the call that returned it.
    auto text = copy_text(owner.get(), f.kind);
    if (!text) return std::move(text).error();
    *f.target = std::move(text).value();
  }
  metadata_owner.reset();

  return Session(std::move(inputs), std::move(outputs), std::move(metadata), std::move(memory_info).value(),
                 self.env_.clone(), std::move(session), allocator);
}

// ---- runs ----

template <class T>
OrtResult<void> validate_input_shapes(const std::vector<Input>& inputs, const std::vector<Array<T>>& arrays) {
  auto shapes = [&] {
    std::vector<std::vector<std::size_t>> out;
    out.reserve(arrays.size());
    for (const auto& a : arrays) out.push_back(a.shape());
    return out;
  };
  auto model_dims = [&] {
    std::vector<ModelDimensions> out;
    out.reserve(inputs.size());
    for (const auto& in : inputs) out.push_back(in.dimensions);
    return out;
  };
  // The counts are compared first, since the loop below uses one index for both vectors.
  if (arrays.size() != inputs.size()) {
    log(spdlog::level::err, kTarget,
        fmt::format("Non-matching number of inputs: {} (inference) vs {} (model)", arrays.size(), inputs.size()));
    NonMatchingDimensionsError e;
    e.kind = NonMatchingDimensionsError::Kind::InputsCount;
    e.inference_input_count = arrays.size();
    e.model_input_count = inputs.size();
    e.inference_input = shapes();
    e.model_input = model_dims();
    return OrtError(std::move(e));
  }
  bool fits = true;
  for (std::size_t i = 0; i < arrays.size() && fits; ++i) {
    const auto& dims = inputs[i].dimensions;
    const auto& shape = arrays[i].shape();
    if (dims.size() != shape.size()) {
      fits = false;
      break;
    }
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      // Only fixed dimensions are compared. A model input of [None, 3, 224] takes an array of [8,
      // 3, 224]; one of [8, 1, 224] fails at axis 1.
      if (dims[axis] && *dims[axis] != shape[axis]) {
        fits = false;
        break;
      }
    }
  }
  if (!fits) {
    log(spdlog::level::err, kTarget,
        fmt::format("Different input lengths: {} vs {}", render_inputs(inputs), render_arrays(arrays)));
    NonMatchingDimensionsError e;
    e.kind = NonMatchingDimensionsError::Kind::InputsLength;
    e.inference_input = shapes();
    e.model_input = model_dims();
    return OrtError(std::move(e));
  }
  return {};
}

// Runs the model once on arrays given in the order of the model's inputs. The pointer vectors
// passed to the runtime only borrow: the names from inputs_ and outputs_, the values from tensors,
// so those must live until Run returns. Outputs come back in the model's order.
template <class T>
OrtResult<std::vector<OrtOwnedTensor>> Session::run(std::vector<Array<T>> input_arrays) {
  if (auto v = validate_input_shapes(inputs_, input_arrays); !v) return std::move(v).error();

  std::vector<const char*> input_names;
  input_names.reserve(inputs_.size());
  for (const auto& in : inputs_) input_names.push_back(in.name.c_str());
  std::vector<const char*> output_names;
  output_names.reserve(outputs_.size());
  for (const auto& out : outputs_) output_names.push_back(out.name.c_str());

  std::vector<OrtTensor<T>> tensors;
  tensors.reserve(input_arrays.size());
  for (auto& array : input_arrays) {
    auto tensor = OrtTensor<T>::from_array(memory_info_, std::move(array));
    if (!tensor) return std::move(tensor).error();
    tensors.push_back(std::move(tensor).value());
  }
  std::vector<const OrtValue*> input_values;
  input_values.reserve(tensors.size());
  for (const auto& t : tensors) input_values.push_back(t.c_ptr());

  // A null slot asks the runtime to allocate that output itself, which suits outputs whose size is
  // known only after the run.
  std::vector<OrtValue*> slots(outputs_.size(), nullptr);
  auto ran = check_status(api().Run(session_ptr_.get(), nullptr, input_names.data(), input_values.data(),
                                    input_values.size(), output_names.data(), output_names.size(), slots.data()),
                          OrtErrorKind::Run);
  // Every slot gets its owner at once, so a failure below releases the rest.
  std::vector<OutputValuePtr> values;
  values.reserve(slots.size());
  for (OrtValue* v : slots) values.emplace_back(v);
  if (!ran) return std::move(ran).error();

  std::vector<OrtOwnedTensor> outputs;
  outputs.reserve(values.size());
  for (auto& v : values) {
    auto tensor = OrtOwnedTensor::from_output(std::move(v));
    if (!tensor) return std::move(tensor).error();
    outputs.push_back(std::move(tensor).value());
  }
  return outputs;
}

// The template bodies live in this file, so other files can link only against the element types
// instantiated here. Supporting another type needs its own line below.
#define TAVRIN_ORT_RUN(T)                                                                                        \
  template OrtResult<void> validate_input_shapes<T>(                                                             \
      const std::vector<Input>&, const std::vector<Array<T>>&); /* NOLINT(bugprone-macro-parentheses): a type */ \
  template OrtResult<std::vector<OrtOwnedTensor>> Session::run<T>(                                               \
      std::vector<Array<T>>); /* NOLINT(bugprone-macro-parentheses): a type */
TAVRIN_ORT_RUN(float)
TAVRIN_ORT_RUN(double)
TAVRIN_ORT_RUN(std::int8_t)
TAVRIN_ORT_RUN(std::uint8_t)
TAVRIN_ORT_RUN(std::int16_t)
TAVRIN_ORT_RUN(std::uint16_t)
TAVRIN_ORT_RUN(std::int32_t)
TAVRIN_ORT_RUN(std::uint32_t)
TAVRIN_ORT_RUN(std::int64_t)
TAVRIN_ORT_RUN(std::uint64_t)
#undef TAVRIN_ORT_RUN

}  // namespace tavrin::ort
