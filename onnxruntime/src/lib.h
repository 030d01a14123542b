#pragma once
// The runtime's function table, element types and owners of small runtime objects.
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::ort {

// The C API version the adapter is written against; only functions of this table are used.
inline constexpr std::uint32_t kApiVersion = 12;

// The function table, fetched once per process and then only read. A runtime that cannot
// provide API version 12 is a fatal start-up error: a message on standard error, exit status 1.
const OrtApi& api();

// Element codes as the runtime numbers them; codes without a name here pass through unchanged.
enum class TensorElementDataType : int {
  Float = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Double = 11,
  Uint32 = 12,
  Uint64 = 13,
};

std::string to_string(TensorElementDataType type);

template <class T>
struct ElementTypeOf;
#define TAVRIN_ORT_ELEMENT(T, NAME)                                             \
  template <>                                                                   \
  struct ElementTypeOf<T> {                                                     \
    static constexpr TensorElementDataType value = TensorElementDataType::NAME; \
  };
TAVRIN_ORT_ELEMENT(float, Float)
TAVRIN_ORT_ELEMENT(std::uint8_t, Uint8)
TAVRIN_ORT_ELEMENT(std::int8_t, Int8)
TAVRIN_ORT_ELEMENT(std::uint16_t, Uint16)
TAVRIN_ORT_ELEMENT(std::int16_t, Int16)
TAVRIN_ORT_ELEMENT(std::int32_t, Int32)
TAVRIN_ORT_ELEMENT(std::int64_t, Int64)
TAVRIN_ORT_ELEMENT(double, Double)
TAVRIN_ORT_ELEMENT(std::uint32_t, Uint32)
TAVRIN_ORT_ELEMENT(std::uint64_t, Uint64)
#undef TAVRIN_ORT_ELEMENT

// One owner type per runtime object; each deleter is the only place that releases it.
struct StatusDeleter {
  void operator()(OrtStatus* p) const noexcept { api().ReleaseStatus(p); }
};
struct TypeInfoDeleter {
  void operator()(OrtTypeInfo* p) const noexcept { api().ReleaseTypeInfo(p); }
};
struct TensorTypeAndShapeInfoDeleter {
  void operator()(OrtTensorTypeAndShapeInfo* p) const noexcept { api().ReleaseTensorTypeAndShapeInfo(p); }
};
struct ModelMetadataDeleter {
  void operator()(OrtModelMetadata* p) const noexcept { api().ReleaseModelMetadata(p); }
};
// Text that the runtime allocated with an allocator; handed back to the same allocator.
struct AllocatorFreeDeleter {
  OrtAllocator* allocator = nullptr;
  void operator()(char* p) const noexcept;
};

using StatusPtr = std::unique_ptr<OrtStatus, StatusDeleter>;
using TypeInfoPtr = std::unique_ptr<OrtTypeInfo, TypeInfoDeleter>;
using TensorTypeAndShapeInfoPtr = std::unique_ptr<OrtTensorTypeAndShapeInfo, TensorTypeAndShapeInfoDeleter>;
using ModelMetadataPtr = std::unique_ptr<OrtModelMetadata, ModelMetadataDeleter>;
using AllocatedString = std::unique_ptr<char, AllocatorFreeDeleter>;

}  // namespace tavrin::ort
