#pragma once
// The runtime's function table, its element types, and the owners of its objects.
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

// Owned<T> is the one owner of a runtime object of kind T; Releaser<T> is the only place that
// gives that kind back (lib.cpp). A kind without a Releaser cannot be owned, so a handle the
// runtime keeps is written Borrowed<T> and is never released here.
template <class T>
struct Releaser;
#define TAVRIN_ORT_RELEASER(T)            \
  template <>                             \
  struct Releaser<T> {                    \
    void operator()(T* p) const noexcept; \
  };
TAVRIN_ORT_RELEASER(OrtEnv)
TAVRIN_ORT_RELEASER(OrtStatus)
TAVRIN_ORT_RELEASER(OrtSessionOptions)
TAVRIN_ORT_RELEASER(OrtSession)
TAVRIN_ORT_RELEASER(OrtMemoryInfo)
TAVRIN_ORT_RELEASER(OrtValue)
TAVRIN_ORT_RELEASER(OrtTypeInfo)
TAVRIN_ORT_RELEASER(OrtTensorTypeAndShapeInfo)
TAVRIN_ORT_RELEASER(OrtModelMetadata)
#undef TAVRIN_ORT_RELEASER

template <class T>
using Owned = std::unique_ptr<T, Releaser<T>>;

// Not ours to release: the default allocator, a description inside a type info, the environment
// behind a handle, a value an owner lends out.
template <class T>
using Borrowed = T*;

// Memory the runtime allocated with an allocator (names, metadata text, the list of metadata
// keys) goes back to that allocator, so its releaser carries it.
struct AllocatorFree {
  Borrowed<OrtAllocator> allocator = nullptr;
  void operator()(void* p) const noexcept;
};
template <class T>
using Allocated = std::unique_ptr<T, AllocatorFree>;

// Names code written against the adapter may still use.
using StatusPtr = Owned<OrtStatus>;
using TypeInfoPtr = Owned<OrtTypeInfo>;
using TensorTypeAndShapeInfoPtr = Owned<OrtTensorTypeAndShapeInfo>;
using ModelMetadataPtr = Owned<OrtModelMetadata>;
using AllocatedString = Allocated<char>;

}  // namespace tavrin::ort
