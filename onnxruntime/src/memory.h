#pragma once
// CPU memory description that input tensors are created against; one per session.
#include <onnxruntime_c_api.h>

#include <utility>

#include "onnxruntime/src/error.h"
#include "onnxruntime/src/lib.h"

namespace tavrin::ort {

class MemoryInfo {
 public:
  // Arena allocator, default memory type.
  static OrtResult<MemoryInfo> create();

  Borrowed<const OrtMemoryInfo> ptr() const noexcept { return ptr_.get(); }

 private:
  explicit MemoryInfo(Owned<OrtMemoryInfo> p) : ptr_(std::move(p)) {}

  Owned<OrtMemoryInfo> ptr_;
};

}  // namespace tavrin::ort
