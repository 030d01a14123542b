#pragma once
// An output tensor: the runtime's value, read in place as 32-bit floats.
#include <onnxruntime_c_api.h>

#include <memory>

#include "onnxruntime/src/error.h"
#include "onnxruntime/src/tensor/ndarray.h"

namespace tavrin::ort {

struct OutputValueDeleter {
  void operator()(OrtValue* p) const noexcept;
};
using OutputValuePtr = std::unique_ptr<OrtValue, OutputValueDeleter>;

class OrtOwnedTensor {
 public:
  // Examines a value that Run produced: it must be a float tensor of rank 1 or more.
  // Takes the value over; it is released on failure too.
  static OrtResult<OrtOwnedTensor> from_output(OutputValuePtr value);

  OrtOwnedTensor(OrtOwnedTensor&&) noexcept = default;
  OrtOwnedTensor& operator=(OrtOwnedTensor&&) noexcept = default;
  OrtOwnedTensor(const OrtOwnedTensor&) = delete;
  OrtOwnedTensor& operator=(const OrtOwnedTensor&) = delete;

  // Valid until this tensor is dropped.
  const ArrayView<const float>& view() const noexcept { return array_view_; }
  const std::vector<std::size_t>& shape() const noexcept { return array_view_.shape(); }

 private:
  OrtOwnedTensor(OutputValuePtr value, ArrayView<const float> view)
      : tensor_ptr_(std::move(value)), array_view_(std::move(view)) {}

  OutputValuePtr tensor_ptr_;
  ArrayView<const float> array_view_;
};

}  // namespace tavrin::ort
