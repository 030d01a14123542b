#pragma once
// An input tensor: a runtime value over the caller's array, which it keeps alive.
#include <onnxruntime_c_api.h>

#include <utility>

#include "onnxruntime/src/error.h"
#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/memory.h"
#include "onnxruntime/src/tensor/ndarray.h"

namespace tavrin::ort {

template <class T>
class OrtTensor {
 public:
  // Zero-copy: the runtime reads the array's buffer in place.
  static OrtResult<OrtTensor> from_array(const MemoryInfo& memory_info, Array<T> array);

  OrtTensor(OrtTensor&&) noexcept = default;
  OrtTensor& operator=(OrtTensor&& other) noexcept;
  OrtTensor(const OrtTensor&) = delete;
  OrtTensor& operator=(const OrtTensor&) = delete;
  ~OrtTensor();

  Borrowed<const OrtValue> c_ptr() const noexcept { return c_ptr_.get(); }
  const Array<T>& array() const noexcept { return array_; }

 private:
  OrtTensor(Array<T> array, Owned<OrtValue> value) : array_(std::move(array)), c_ptr_(std::move(value)) {}
  // Logs the drop of a live value, right before it is released.
  void note_drop() const noexcept;

  // Declared before the value so the buffer outlives it.
  Array<T> array_;
  Owned<OrtValue> c_ptr_;
};

}  // namespace tavrin::ort
