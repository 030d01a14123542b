#pragma once
// The HTTP layer's boundary: plain request/response records and the worker hooks.
// Beast and Asio never appear outside http.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::http {

struct Request {
  std::string method;                                        // "GET", "POST", ... as sent
  std::string target;                                        // path with query string, as sent
  std::string path;                                          // target before '?'
  std::string query;                                         // target after '?', without it; empty when absent
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string peer;             // "address:port" of the connection peer, or empty
  bool body_too_large = false;  // body exceeded max_body_bytes and was discarded unread

  // First header with this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};  // further headers, e.g. WWW-Authenticate
};

// One application per worker: every request of that worker goes through it.
using Application = std::function<Response(const Request&)>;

// Several waiting requests of one method and path, oldest first, answered
// together: one answer per request, none for a request left waiting (it keeps
// its place). The first is always answered.
using BatchApplication = std::function<std::vector<std::optional<Response>>(const std::vector<const Request*>&)>;

// What a worker serves with: an application, and optionally a way to answer
// waiting requests of the same route together.
struct Service {
  Service(Application application) : single(std::move(application)) {}  // NOLINT: a plain application is a service
  Application single;
  BatchApplication batch;  // empty: every request alone
  // Told of each answer the worker gives without the application (503 for a
  // request beyond max_waiting), so it is counted and logged like the others;
  // it may add headers (CORS) before the answer is sent.
  std::function<void(const Request&, Response&)> refused;
  // Whether a request may share a run with other waiting requests of its route
  // (with `batch` only); empty: none.
  std::function<bool(const Request&)> shares;
};

// Runs once on the worker thread before it serves. Failing start-up is the
// factory's to report; it ends the process itself.
using WorkerFactory = std::function<Service()>;

// A second port served by a thread of its own, so it answers while the worker
// is busy computing (monitoring scrapes, for one).
struct SideListener {
  std::uint16_t port = 0;
  Application application;  // runs on the side thread, concurrently with the worker
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5050;
  std::size_t max_body_bytes = 1'000'000;
  // While the worker computes, its event loop is blocked: an answer larger than
  // the socket buffer stops moving until the computation ends. So a ready request
  // waits for the answers still being sent, but each answer holds the worker back
  // for at most this long after it started, so a client that does not read
  // cannot stall the others.
  std::chrono::milliseconds write_hold{100};
  // After its last piece of work the worker keeps polling its sockets this
  // long before it sleeps, so a request that follows an answer closely skips
  // the wake-up (costly on virtual machines). Zero sleeps at once.
  std::chrono::microseconds poll_before_sleep{100};
  // Answers of computations that took at most a quarter of this wait, up to this
  // long, for the answers of the next ready requests, and leave with them. Zero
  // sends every answer at once.
  std::chrono::microseconds answer_hold{250};
  // With batching, a request that may share a run waits at most this long (and
  // at most an eighth of the last run) while clients the last run answered have
  // not sent again, so that they share the next run. Zero never waits.
  std::chrono::microseconds gather_hold{2000};
  // Several processes of this user may listen on the main port together; the
  // kernel spreads new connections over them.
  bool reuse_port = false;
  // Bound to the same host as the main port; a bind failure ends serve() with 1.
  std::optional<SideListener> side;
  // Called on the worker thread with the number of open connections on the main
  // port whenever it changes.
  std::function<void(std::size_t)> connections_changed;
  // Requests read and waiting for the worker at most; a request beyond them is
  // answered 503 with Retry-After, computes nothing, and keeps its connection.
  std::size_t max_waiting = 512;
  // Most requests handed to the batch application at once.
  std::size_t max_batch_requests = 64;
  // Called on the worker thread with the number of waiting requests whenever it changes.
  std::function<void(std::size_t)> waiting_changed;
  // Asked on the worker thread before an answer on a connection that would stay
  // open; true answers "Connection: close" and ends the connection after it, so
  // its client connects again (and the kernel may give that connection to
  // another process on the port).
  std::function<bool()> close_after_answer;
};

// Binds every address `host` resolves to, starts one accepting thread and one
// worker thread, serves until SIGINT/SIGQUIT (immediate) or SIGTERM (graceful,
// up to 30 s). Returns 0 after a stop; on a bind failure prints
// "Error: <os error>: cannot listen on <host> port <port>" to stderr (the side
// port: "Error: cannot listen on port <port> of <host>: <os error>") and
// returns 1.
int serve(const ServerOptions& options, WorkerFactory factory);

}  // namespace tavrin::http
