#include "onnxruntime/src/tensor/ort_owned_tensor.h"

#include <cstdint>
#include <string>

#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/log.h"
#include "onnxruntime/src/session.h"

namespace tavrin::ort {

void OrtOwnedTensor::note_drop() const noexcept {
  if (!tensor_ptr_) return;
  try {
    log(spdlog::level::debug, "onnxruntime::tensor::ort_owned_tensor", "Dropping OrtOwnedTensor.");
  } catch (...) {
  }
}

OrtOwnedTensor& OrtOwnedTensor::operator=(OrtOwnedTensor&& other) noexcept {
  if (this != &other) {
    note_drop();
    tensor_ptr_ = std::move(other.tensor_ptr_);
    array_view_ = std::move(other.array_view_);
  }
  return *this;
}

OrtOwnedTensor::~OrtOwnedTensor() { note_drop(); }

OrtResult<OrtOwnedTensor> OrtOwnedTensor::from_output(Owned<OrtValue> value) {
  OrtOwnedTensor tensor(std::move(value));
  if (auto r = tensor.read(); !r) return std::move(r).error();
  return tensor;
}

OrtResult<void> OrtOwnedTensor::read() {
  const Borrowed<OrtValue> value = tensor_ptr_.get();
  if (value == nullptr) return OrtError::null_pointer("Tensor");
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto s = check_status(api().GetTensorTypeAndShape(value, &raw_info), OrtErrorKind::GetTensorTypeAndShape); !s) {
    Owned<OrtTensorTypeAndShapeInfo> drop(raw_info);
    return std::move(s).error();
  }
  Owned<OrtTensorTypeAndShapeInfo> info(raw_info);
  if (!info) return OrtError::null_pointer("TensorInfo");
  auto dims = get_tensor_dimensions(info.get());
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  auto type_status = check_status(api().GetTensorElementType(info.get(), &element_type),
                                  OrtErrorKind::TensorElementType);
  info.reset();
  if (!dims) return std::move(dims).error();
  if (!type_status) return std::move(type_status).error();

  std::vector<std::size_t> shape;
  shape.reserve(dims->size());
  for (std::int64_t d : dims.value()) shape.push_back(static_cast<std::size_t>(d));

  int is_tensor = 0;
  if (auto s = check_status(api().IsTensor(value, &is_tensor), OrtErrorKind::IsTensor); !s) {
    return std::move(s).error();
  }
  if (is_tensor != 1) return OrtError(OrtErrorKind::IsTensorCheck);
  // Only float buffers may be viewed as floats; anything else would be misread.
  if (element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return OrtError(OrtErrorKind::OutputElementType,
                    OrtApiError::msg("output has element type " +
                                     to_string(static_cast<TensorElementDataType>(element_type)) +
                                     "; only Float outputs can be read"));
  }
  void* data = nullptr;
  if (auto s = check_status(api().GetTensorMutableData(value, &data), OrtErrorKind::GetTensorMutableData); !s) {
    return std::move(s).error();
  }
  array_view_ = ArrayView<const float>(static_cast<const float*>(data), std::move(shape));
  return {};
}

}  // namespace tavrin::ort
