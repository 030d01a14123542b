#pragma once
// The adapter's one error type. Every failing runtime call maps to the kind that names it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct OrtStatus;

namespace tavrin::ort {

// The runtime's message: its text, or the raw bytes when they are not valid UTF-8.
struct OrtApiError {
  enum class Kind { Msg, IntoStringError };
  Kind kind = Kind::Msg;
  std::string text;  // for IntoStringError: the bytes as received

  static OrtApiError msg(std::string text) { return {Kind::Msg, std::move(text)}; }
  bool operator==(const OrtApiError&) const = default;
};

using ModelDimensions = std::vector<std::optional<std::uint32_t>>;

// Input arrays that do not fit the model's inputs.
struct NonMatchingDimensionsError {
  enum class Kind { InputsCount, InputsLength };
  Kind kind = Kind::InputsCount;
  std::size_t inference_input_count = 0;  // InputsCount only
  std::size_t model_input_count = 0;      // InputsCount only
  std::vector<std::vector<std::size_t>> inference_input;
  std::vector<ModelDimensions> model_input;
};

enum class OrtErrorKind {
  StringConversion,
  Environment,
  SessionOptions,
  Session,
  Allocator,
  InOutCount,
  InputName,
  GetTypeInfo,
  GetModelMetadata,
  ModelMetadataGetProducerName,
  ModelMetadataGetGraphName,
  ModelMetadataGetDomain,
  ModelMetadataGetDescription,
  CastTypeInfoToTensorInfo,
  TensorElementType,
  GetDimensionsCount,
  GetDimensions,
  CreateCpuMemoryInfo,
  CreateTensorWithData,
  IsTensor,
  GetTensorTypeAndShape,
  Run,
  GetTensorMutableData,
  NonMatchingDimensions,
  FileDoesNotExists,
  PointerShouldNotBeNull,
  InvalidDimensions,
  UndefinedTensorElementType,
  IsTensorCheck,
  // A run produced an output that is not a 32-bit float tensor; it is never read as floats.
  OutputElementType,
};

const char* to_string(OrtErrorKind kind) noexcept;

class OrtError {
 public:
  // Kinds without payload (InvalidDimensions, UndefinedTensorElementType, IsTensorCheck).
  explicit OrtError(OrtErrorKind kind) : kind_(kind) {}
  OrtError(OrtErrorKind kind, OrtApiError api) : kind_(kind), payload_(std::move(api)) {}
  explicit OrtError(NonMatchingDimensionsError dims)
      : kind_(OrtErrorKind::NonMatchingDimensions), payload_(std::move(dims)) {}

  static OrtError file_does_not_exist(std::string filename);
  static OrtError null_pointer(std::string object_name);

  OrtErrorKind kind() const noexcept { return kind_; }
  // Payload accessors; null when the kind carries another payload.
  const OrtApiError* api_error() const noexcept { return std::get_if<OrtApiError>(&payload_); }
  const NonMatchingDimensionsError* dimensions() const noexcept {
    return std::get_if<NonMatchingDimensionsError>(&payload_);
  }
  // The path for FileDoesNotExists, the object name for PointerShouldNotBeNull.
  const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }

  // Diagnostic form: the kind followed by its payload, e.g. Session(Msg("...")).
  std::string to_string() const;

  // The same failure as one plain sentence for whoever sent the input: what the
  // model takes and what `giver` ("this route"; empty: nobody named) gave it, or
  // what the runtime said. `input_names`, in the model's order, name the inputs;
  // without them they are only counted. The debug form stays for the log.
  std::string explain(const std::vector<std::string>& input_names = {}, std::string_view giver = {}) const;

 private:
  OrtError(OrtErrorKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  OrtErrorKind kind_;
  std::variant<std::monostate, OrtApiError, NonMatchingDimensionsError, std::string> payload_;
};

std::ostream& operator<<(std::ostream& os, const OrtError& error);

// Either a value or an OrtError.
template <class T>
class [[nodiscard]] OrtResult {
 public:
  OrtResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  OrtResult(OrtError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const OrtError& error() const& { return std::get<1>(v_); }
  OrtError&& error() && { return std::get<1>(std::move(v_)); }

  // Chains a step that takes the value and gives another OrtResult; an error passes through.
  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (!ok()) return std::move(*this).error();
    return std::forward<F>(f)(std::move(*this).value());
  }

 private:
  std::variant<T, OrtError> v_;
};

template <>
class [[nodiscard]] OrtResult<void> {
 public:
  OrtResult() = default;
  OrtResult(OrtError error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const OrtError& error() const& { return *error_; }
  OrtError&& error() && { return std::move(*error_); }

 private:
  std::optional<OrtError> error_;
};

// Status conversion: null is success; otherwise the runtime's message wrapped in `kind`.
// Takes ownership of `status` and releases it.
OrtResult<void> check_status(OrtStatus* status, OrtErrorKind kind);

bool is_valid_utf8(std::string_view bytes) noexcept;

// The runtime's text as an OrtApiError: Msg when valid UTF-8, IntoStringError otherwise.
OrtApiError to_api_error(std::string_view bytes);

}  // namespace tavrin::ort
