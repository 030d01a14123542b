#pragma once
// An output tensor: the runtime's value, read in place as 32-bit floats.
#include <onnxruntime_c_api.h>

#include <vector>

#include "onnxruntime/src/error.h"
#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/tensor/ndarray.h"

namespace tavrin::ort {

class Session;

class OrtOwnedTensor {
 public:
  // Examines a value that Run produced: it must be a float tensor of rank 1 or more.
  // Takes the value over; it is released on failure too.
  static OrtResult<OrtOwnedTensor> from_output(Owned<OrtValue> value);

  OrtOwnedTensor(OrtOwnedTensor&&) noexcept = default;
  OrtOwnedTensor& operator=(OrtOwnedTensor&& other) noexcept;
  OrtOwnedTensor(const OrtOwnedTensor&) = delete;
  OrtOwnedTensor& operator=(const OrtOwnedTensor&) = delete;
  ~OrtOwnedTensor();

  // Valid until this tensor is dropped.
  const ArrayView<const float>& view() const noexcept { return array_view_; }
  const std::vector<std::size_t>& shape() const noexcept { return array_view_.shape(); }

 private:
  friend class Session;
  // Holds the value unread, so a run's outputs have their owner as soon as the run returns.
  explicit OrtOwnedTensor(Owned<OrtValue> value) : tensor_ptr_(std::move(value)) {}
  // The examination of from_output; sets the view.
  OrtResult<void> read();
  // Logs the drop of a live value, right before it is released.
  void note_drop() const noexcept;

  Owned<OrtValue> tensor_ptr_;
  ArrayView<const float> array_view_;
};

// The older name of a run's output value.
using OutputValuePtr = Owned<OrtValue>;

}  // namespace tavrin::ort
