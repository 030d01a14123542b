/*
 * Builds a runtime value over an array's own buffer and keeps the release order right: the value
 * goes first, then the memory it reads. from_array hands the raw value to a tensor as soon as the
 * runtime returns, so its later error returns release it through the destructor. Assignment and
 * destruction log through note_drop while the old value still exists.
 */
#include "onnxruntime/src/tensor/ort_tensor.h"

#include <cstdint>

#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/log.h"

namespace tavrin::ort {

template <class T>
void OrtTensor<T>::note_drop() const noexcept {
  if (!c_ptr_) return;
  // An exception leaving this noexcept function would end the process, so a failed log line is
  // swallowed.
  try {
    log(spdlog::level::debug, "onnxruntime::tensor::ort_tensor", "Dropping Tensor.");
  } catch (...) {
  }
}

template <class T>
OrtTensor<T>& OrtTensor<T>::operator=(OrtTensor&& other) noexcept {
  if (this != &other) {
    note_drop();
    c_ptr_ = std::move(other.c_ptr_);  // the old value goes before the buffer it reads
    array_ = std::move(other.array_);
  }
  return *this;
}

template <class T>
OrtTensor<T>::~OrtTensor() {
  note_drop();
}

template <class T>
OrtResult<OrtTensor<T>> OrtTensor<T>::from_array(const MemoryInfo& memory_info, Array<T> array) {
  std::vector<std::int64_t> shape;
  shape.reserve(array.ndim());
  for (std::size_t d : array.shape()) shape.push_back(static_cast<std::int64_t>(d));
  OrtValue* value = nullptr;
  auto status = check_status(api().CreateTensorWithDataAsOrtValue(
                                 memory_info.ptr(), array.data(), array.size() * sizeof(T), shape.data(), shape.size(),
                                 static_cast<ONNXTensorElementDataType>(ElementTypeOf<T>::value), &value),
                             OrtErrorKind::CreateTensorWithData);
  // Owned before the status is looked at. The value holds the address array.data() gave above, so
  // moving an Array must leave its elements in place.
  OrtTensor tensor(std::move(array), Owned<OrtValue>(value));
  if (!status) return std::move(status).error();
  if (tensor.c_ptr() == nullptr) return OrtError::null_pointer("Tensor");
  int is_tensor = 0;
  if (auto s = check_status(api().IsTensor(tensor.c_ptr(), &is_tensor), OrtErrorKind::IsTensor); !s) {
    return std::move(s).error();
  }
  return tensor;
}

// The member definitions are in this source file, so an element type needs a line here to link.
template class OrtTensor<float>;
template class OrtTensor<double>;
template class OrtTensor<std::int8_t>;
template class OrtTensor<std::uint8_t>;
template class OrtTensor<std::int16_t>;
template class OrtTensor<std::uint16_t>;
template class OrtTensor<std::int32_t>;
template class OrtTensor<std::uint32_t>;
template class OrtTensor<std::int64_t>;
template class OrtTensor<std::uint64_t>;

}  // namespace tavrin::ort
