#pragma once
// The worker's inference session behind its lock. std::mutex has no
// "poisoned" state, so a holder that failed never blocks later users.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "onnxruntime/src/session.h"
#include "src/lib/busy_board.h"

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
  // Processes sharing the machine's cores (serve-cores.sh --share-cores): a
  // second session on the same mapped weights with a thread on every core,
  // run while no other process computes; `session` then has one thread.
  std::optional<ort::Session> wide;
  std::shared_ptr<BusyBoard> board;
};

}  // namespace tavrin::pipelines
