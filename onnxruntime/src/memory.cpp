/*
 * Asks the runtime for a CPU memory description and hands it back under an owner, or returns the
 * error that prevented it.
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
  // Owned before the status is looked at, so either error return releases whatever was handed out.
  MemoryInfo owned{Owned<OrtMemoryInfo>(info)};
  if (!status) return std::move(status).error();
  if (owned.ptr() == nullptr) return OrtError::null_pointer("MemoryInfo");
  return owned;
}

}  // namespace tavrin::ort
