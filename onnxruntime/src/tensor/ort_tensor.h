#pragma once
// An input tensor: a runtime value over the caller's array, which it keeps alive.
#include <onnxruntime_c_api.h>

#include <memory>

#include "onnxruntime/src/error.h"
#include "onnxruntime/src/memory.h"
#include "onnxruntime/src/tensor/ndarray.h"

namespace tavrin::ort {

struct InputValueDeleter {
  void operator()(OrtValue* p) const noexcept;
};

template <class T>
class OrtTensor {
 public:
  // Zero-copy: the runtime reads the array's buffer in place.
  static OrtResult<OrtTensor> from_array(const MemoryInfo& memory_info, Array<T> array);

  OrtTensor(OrtTensor&&) noexcept = default;
  OrtTensor& operator=(OrtTensor&&) noexcept = default;
  OrtTensor(const OrtTensor&) = delete;
  OrtTensor& operator=(const OrtTensor&) = delete;

  const OrtValue* c_ptr() const noexcept { return c_ptr_.get(); }
  const Array<T>& array() const noexcept { return array_; }

 private:
  OrtTensor(Array<T> array, OrtValue* value) : array_(std::move(array)), c_ptr_(value) {}

  // Declared before the value so the buffer outlives it.
  Array<T> array_;
  std::unique_ptr<OrtValue, InputValueDeleter> c_ptr_;
};

}  // namespace tavrin::ort
