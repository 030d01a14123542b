/*
 * Creates the runtime's CPU memory description and ties its release to a unique_ptr, logging both
 * ends of its life.
 */
#include "onnxruntime/src/memory.h"

#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/log.h"

namespace tavrin::ort {
namespace {
constexpr std::string_view kTarget = "onnxruntime::memory";
}

OrtResult<MemoryInfo> MemoryInfo::create() {
  TraceScope scope("new", kTarget);
  log(spdlog::level::debug, kTarget, "Creating new memory info.");
  OrtMemoryInfo* info = nullptr;
  auto status = check_status(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info),
                             OrtErrorKind::CreateCpuMemoryInfo);
  // Ownership starts before the status is read, so both error returns release whatever the call
  // handed out.
  MemoryInfo owned(info);
  if (!status) return std::move(status).error();
  if (owned.ptr() == nullptr) return OrtError::null_pointer("MemoryInfo");
  return owned;
}

// Logging may throw; swallowing that keeps the noexcept promise and lets the release still run.
void MemoryInfo::Deleter::operator()(OrtMemoryInfo* p) const noexcept {
  try {
    TraceScope scope("drop", kTarget);
    log(spdlog::level::debug, kTarget, "Dropping the memory information.");
  } catch (...) {
  }
  api().ReleaseMemoryInfo(p);
}

}  // namespace tavrin::ort
