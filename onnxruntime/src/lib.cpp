/*
 * Gives the adapter its access to the runtime's C function table and frees the runtime's objects
 * through it. api() looks the table up once, publishes it in an atomic and returns it from then
 * on; if the library lacks the expected version, the process ends. The Releaser operators and
 * AllocatorFree all go through api(), so owning pointers need no table of their own.
 */
#include "onnxruntime/src/lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "onnxruntime/src/error.h"
#include "onnxruntime/src/log.h"

namespace tavrin::ort {
namespace {

// Null until the first successful lookup, then never changed again, so references handed out by
// api() stay good.
std::atomic<const OrtApi*> g_api{nullptr};
std::mutex g_api_mutex;

[[noreturn]] void api_unavailable(const OrtApiBase* base) {
  // A null base or a missing version function leaves this null, and the message then says
  // "unknown".
  const char* version = base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  std::fprintf(stderr,
               "Error: the ONNX Runtime library (version %s) does not provide C API version %u; "
               "it cannot be used.\n",
               version != nullptr ? version : "unknown", static_cast<unsigned>(kApiVersion));
  // _Exit runs no static destructors or exit handlers and need not flush streams, so the message
  // is flushed by hand first.
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

const OrtApi& api() {
  // The usual path takes no lock. The acquire pairs with the release store below, so a thread that
  // sees the pointer also sees what was written before it was published.
  if (const OrtApi* table = g_api.load(std::memory_order_acquire)) return *table;
  std::lock_guard lock(g_api_mutex);
  // Another thread may have stored the table while this one waited. Relaxed is enough, since the
  // mutex already orders the two.
  if (const OrtApi* table = g_api.load(std::memory_order_relaxed)) return *table;
  const OrtApiBase* base = OrtGetApiBase();
  if (base == nullptr) api_unavailable(nullptr);
  const OrtApi* table = base->GetApi(kApiVersion);
  if (table == nullptr) api_unavailable(base);
  g_api.store(table, std::memory_order_release);
  return *table;
}

std::string to_string(TensorElementDataType type) {
  // Switches on the integer, so a code outside the enumeration still prints, for example
  // "ElementType(99)".
  switch (static_cast<int>(type)) {
    case 1: return "Float";
    case 2: return "Uint8";
    case 3: return "Int8";
    case 4: return "Uint16";
    case 5: return "Int16";
    case 6: return "Int32";
    case 7: return "Int64";
    case 8: return "String";
    case 9: return "Bool";
    case 10: return "Float16";
    case 11: return "Double";
    case 12: return "Uint32";
    case 13: return "Uint64";
    case 14: return "Complex64";
    case 15: return "Complex128";
    case 16: return "Bfloat16";
    default: return "ElementType(" + std::to_string(static_cast<int>(type)) + ")";
  }
}

namespace {

// A session, its options and its memory information leave a debug record when they go, as the
// tensor types do for their values; a status, a description or metadata is only a step of a call.
void note_drop(std::string_view target, std::string_view message) noexcept {
  // An exception leaving a noexcept function would end the process; swallowing it lets the caller
  // go on to release the object.
  try {
    TraceScope scope("drop", target);
    log(spdlog::level::debug, target, message);
  } catch (...) {
  }
}

}  // namespace

// Leaves no note of its own, because Environment::release logs the drop before it resets the
// pointer.
void Releaser<OrtEnv>::operator()(OrtEnv* p) const noexcept { api().ReleaseEnv(p); }
void Releaser<OrtStatus>::operator()(OrtStatus* p) const noexcept { api().ReleaseStatus(p); }
void Releaser<OrtSessionOptions>::operator()(OrtSessionOptions* p) const noexcept {
  // Noted before the release, so the record precedes anything the runtime itself logs while
  // freeing.
  note_drop("onnxruntime::session", "Dropping the session options.");
  api().ReleaseSessionOptions(p);
}
void Releaser<OrtSession>::operator()(OrtSession* p) const noexcept {
  note_drop("onnxruntime::session", "Dropping the session.");
  api().ReleaseSession(p);
}
void Releaser<OrtMemoryInfo>::operator()(OrtMemoryInfo* p) const noexcept {
  note_drop("onnxruntime::memory", "Dropping the memory information.");
  api().ReleaseMemoryInfo(p);
}
// The tensor types log their own drop (tensor/ort_tensor.h, tensor/ort_owned_tensor.h).
void Releaser<OrtValue>::operator()(OrtValue* p) const noexcept { api().ReleaseValue(p); }
void Releaser<OrtTypeInfo>::operator()(OrtTypeInfo* p) const noexcept { api().ReleaseTypeInfo(p); }
void Releaser<OrtTensorTypeAndShapeInfo>::operator()(OrtTensorTypeAndShapeInfo* p) const noexcept {
  api().ReleaseTensorTypeAndShapeInfo(p);
}
void Releaser<OrtModelMetadata>::operator()(OrtModelMetadata* p) const noexcept { api().ReleaseModelMetadata(p); }

// p must come from the same allocator that this deleter holds, as the runtime frees it through
// that one.
void AllocatorFree::operator()(void* p) const noexcept {
  // Freeing a runtime string cannot meaningfully fail; a status would only leak.
  Owned<OrtStatus> status(api().AllocatorFree(allocator, p));
}

}  // namespace tavrin::ort
