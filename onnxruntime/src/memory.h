#pragma once
// CPU memory description that input tensors are created against; one per session.
#include <onnxruntime_c_api.h>

#include <memory>

#include "onnxruntime/src/error.h"

namespace tavrin::ort {

class MemoryInfo {
 public:
  // Arena allocator, default memory type.
  static OrtResult<MemoryInfo> create();

  const OrtMemoryInfo* ptr() const noexcept { return ptr_.get(); }

 private:
  struct Deleter {
    void operator()(OrtMemoryInfo* p) const noexcept;
  };
  explicit MemoryInfo(OrtMemoryInfo* p) : ptr_(p) {}

  std::unique_ptr<OrtMemoryInfo, Deleter> ptr_;
};

}  // namespace tavrin::ort
