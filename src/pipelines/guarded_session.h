#pragma once
// The worker's inference session behind its lock. std::mutex has no
// "poisoned" state, so a holder that failed never blocks later users.

#include <mutex>
#include <utility>

#include "onnxruntime/src/session.h"

namespace tavrin::pipelines {

struct GuardedSession {
  explicit GuardedSession(ort::Session s) : session(std::move(s)) {}
  GuardedSession(const GuardedSession&) = delete;
  GuardedSession& operator=(const GuardedSession&) = delete;

  std::mutex mutex;
  ort::Session session;
  // Whether rows of several windows may share one padded run: false for a
  // model whose answers padding changes (see check_padding, run at load).
  bool shares_runs = true;
};

}  // namespace tavrin::pipelines
