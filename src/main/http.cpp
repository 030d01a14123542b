#include "src/main/http.h"

#include "src/engine/waiting.h"
#include "src/main/answer_hold.h"
#include "src/main/event_loop.h"
#include "src/main/gather_hold.h"
#include "src/main/write_hold.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace tavrin::http {

std::optional<std::string> Request::header(std::string_view name) const {
  const auto same = [&](const std::string& candidate) {
    return std::equal(candidate.begin(), candidate.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  for (const auto& [key, value] : headers) {
    if (same(key)) return value;
  }
  return std::nullopt;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The serving defaults: backlog, keep-alive, time for a request head, time to
// close, and how long a graceful stop may take.
constexpr int kBacklog = 1024;
constexpr auto kKeepAlive = 5s;
constexpr auto kRequestHead = 5000ms;
constexpr auto kCloseTimeout = 5000ms;
constexpr auto kGracefulStop = 30s;
// Not framework defaults, but bounds so a stalled peer cannot hold the worker's
// connection forever.
constexpr auto kBodyTimeout = 30s;
constexpr auto kWriteTimeout = 60s;
constexpr std::uint32_t kHeaderLimit = 32 * 1024;
// After SIGINT/SIGQUIT, how long a busy worker may take to notice before the
// process ends without it.
constexpr auto kImmediateStopGrace = 200ms;
// The side port takes no bodies worth the name.
constexpr std::size_t kSideMaxBody = std::size_t{64} * 1024;
// After a request or an answer this large the memory it took is handed back
// to the system (malloc_trim, 0.1-5 ms): glibc keeps freed pages in its
// arenas, so one hostile request would otherwise keep the process near its
// peak. Smaller ones do not pay for the trim.
constexpr std::size_t kTrimAfterRequestBytes = std::size_t{64} * 1024;
constexpr std::size_t kTrimAfterAnswerBytes = std::size_t{4} << 20;

std::string describe(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message() + " (" + ec.category().name() + " error " + std::to_string(ec.value()) + ")";
}

// The Date header's text, formatted once per second and thread.
std::string_view http_date() {
  thread_local std::time_t second = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    second = now;
  }
  return {text, length};
}

// Beast's rule for field values: blanks and tabs at either end are dropped.
std::string_view trim_blanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// Whether `head_text` can write the answer's head: no further headers, and a
// status whose body rules (1xx, 204, 304) do not need Beast's checks.
bool plain_answer(unsigned status, const Response& answer) {
  return answer.headers.empty() && status >= 200 && status != 204 && status != 304 &&
         answer.content_type.size() < 60'000;
}

// The head Beast writes for such an answer (status line, Date, Content-Type,
// Connection as keep-alive needs it, Content-Length), built without its
// serializer, which costs more than the rest of a small request.
std::string head_text(unsigned version, unsigned status, std::string_view content_type, bool keep_alive,
                      std::size_t content_length) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  const std::string_view type = trim_blanks(content_type);
  std::string head;
  head.reserve(128 + reason.size() + type.size());
  const char status_line[] = {'H',
                              'T',
                              'T',
                              'P',
                              '/',
                              static_cast<char>('0' + version / 10),
                              '.',
                              static_cast<char>('0' + version % 10),
                              ' ',
                              static_cast<char>('0' + status / 100),
                              static_cast<char>('0' + status / 10 % 10),
                              static_cast<char>('0' + status % 10),
                              ' '};
  head.append(status_line, sizeof status_line);
  head.append(reason.data(), reason.size());
  head += "\r\nDate: ";
  head += http_date();
  if (!content_type.empty()) {
    head += "\r\nContent-Type: ";
    head += type;
  }
  if (version < 11 && keep_alive) head += "\r\nConnection: keep-alive";
  if (version >= 11 && !keep_alive) head += "\r\nConnection: close";
  head += "\r\nContent-Length: ";
  head += std::to_string(content_length);
  head += "\r\n\r\n";
  return head;
}

// The only transfer coding read here is chunked, applied once (RFC 9112 6.1).
// 0 when the request asks for nothing else; otherwise the status to answer
// before closing: 501 for a coding not implemented, 400 for chunked twice.
template <class Fields>
unsigned transfer_coding_fault(const Fields& fields) {
  bool any = false;
  std::size_t chunked = 0;
  for (auto [field, end] = fields.equal_range(bhttp::field::transfer_encoding); field != end; ++field) {
    any = true;
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view coding = trim_blanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (coding.empty()) continue;
      if (!beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked")) return 501;
      ++chunked;
    }
  }
  if (!any) return 0;
  return chunked == 1 ? 0 : 400;
}

Response error_response(std::string_view message) {
  const nlohmann::json body = {{"error", message}};
  return {500, "application/json", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

class Connection;

// Head and body of an answer, sent in one gathered write.
struct Outgoing {
  std::string head;
  std::string body;
};

// State of the worker thread: the application, its connections and the stop.
class Worker {
 public:
  Worker(const ServerOptions& options, std::size_t max_body_bytes)
      : max_body_bytes_(max_body_bytes),
        write_hold_(options.write_hold),
        hold_timer_(context_),
        max_waiting_(std::max<std::size_t>(options.max_waiting, 1)),
        max_batch_requests_(std::max<std::size_t>(options.max_batch_requests, 1)),
        answer_hold_(options.answer_hold),
        gather_hold_(options.gather_hold) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return context_; }
  std::size_t max_body_bytes() const { return max_body_bytes_; }
  bool stopping() const { return stopping_.load(); }
  // Called from the main thread as soon as a graceful stop begins, so answers
  // still being computed already announce the close.
  void announce_stop() { stopping_ = true; }

  void set_application(Service service) { service_ = std::move(service); }
  void set_connections_changed(std::function<void(std::size_t)> callback) {
    connections_changed_ = std::move(callback);
  }
  void set_waiting_changed(std::function<void(std::size_t)> callback) { waiting_changed_ = std::move(callback); }
  void set_close_after_answer(std::function<bool()> ask) { close_after_answer_ = std::move(ask); }
  bool close_after_answer() const { return close_after_answer_ && close_after_answer_(); }

  Response handle(const Request& request) {
    const auto start = std::chrono::steady_clock::now();
    Response answer = [&] {
      try {
        return service_.single(request);
      } catch (const std::exception& e) {
        return error_response(e.what());
      } catch (...) {
        return error_response("internal error");
      }
    }();
    last_compute_ = std::chrono::steady_clock::now() - start;
    return answer;
  }

  // Answers requests[0] and those of the others the batch application takes.
  std::vector<std::optional<Response>> handle_batch(const std::vector<const Request*>& requests) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::optional<Response>> answers;
    try {
      answers = service_.batch(requests);
    } catch (...) {
      answers.clear();
    }
    answers.resize(requests.size());
    if (!answers.front()) answers.front() = handle(*requests.front());
    last_compute_ = std::chrono::steady_clock::now() - start;
    return answers;
  }

  // Holds the answer to send later with others when the computation just done
  // was quick; false: send it now.
  bool defer(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Outgoing>& out, bool keep_alive);

  // The loop of this worker's thread: handlers one at a time, held answers
  // sent as soon as nothing else is ready, then some polling before sleeping.
  void run(std::chrono::microseconds poll_before_sleep) {
    run_polling(context_, poll_before_sleep,
                {.idle = [this] { return answer_hold_.release(); },
                 // A stream of other events (reads, accepts) must not hold answers either.
                 .handled =
                     [this](AnswerHold::Clock::time_point now) {
                       if (answer_hold_.expired(now)) answer_hold_.release();
                     }});
  }

  void add(const std::shared_ptr<Connection>& connection);
  void remove(Connection* connection);

  // Answers a request that has been read now, or once the answers in flight
  // are sent or have had their time. Requests waiting are taken in arrival
  // order; beyond max_waiting a request is refused with 503 at once.
  void admit(std::shared_ptr<Connection> connection, std::shared_ptr<Request> request, std::size_t request_bytes);
  void write_started(Connection* connection) { write_hold_.started(connection, std::chrono::steady_clock::now()); }
  // Runs after the connection's own follow-up (next read, close), not inside it.
  void write_finished(Connection* connection) {
    if (write_hold_.finished(connection) && !waiting_.empty()) asio::post(context_, [this] { pump(); });
  }

  // Hands freed memory back to the system once the current handler is done
  // (and has let go of the request and its answer).
  void trim_soon() {
    if (trim_posted_) return;
    trim_posted_ = true;
    asio::post(context_, [this] {
      trim_posted_ = false;
      ::malloc_trim(0);
    });
  }

  // Stops taking new requests: idle connections close now, the others after
  // their answer; `drained` runs once none is left.
  void begin_graceful_stop(std::function<void()> drained);

 private:
  void check_drained() {
    if (stopping_ && connections_.empty() && drained_) {
      auto done = std::move(drained_);
      drained_ = nullptr;
      done();
    }
  }

  void pump() {
    while (!waiting_.empty()) {
      // Held answers go out first unless the next computation is of the quick
      // kind they came from and they are still young.
      const auto now = std::chrono::steady_clock::now();
      if (answer_hold_.due_before(waiting_.front().bytes, last_compute_, now)) answer_hold_.release();
      if (const auto until = write_hold_.until(now)) {
        const auto generation = ++hold_generation_;
        hold_timer_.expires_at(*until);
        hold_timer_.async_wait([this, generation](boost::system::error_code ec) {
          if (!ec && generation == hold_generation_) pump();
        });
        return;
      }
      ++hold_generation_;  // a timer still pending is stale now
      if (drop_closed()) continue;
      if (service_.batch) {
        // The clients the last run answered may be about to send: they share the next run.
        if (service_.shares && service_.shares(*waiting_.front().request)) {
          if (const auto until = gather_hold_.until(waiting_.size(), max_batch_requests_, now)) {
            const auto generation = ++hold_generation_;
            hold_timer_.expires_at(*until);
            hold_timer_.async_wait([this, generation](boost::system::error_code ec) {
              if (!ec && generation == hold_generation_) pump();
            });
            return;
          }
        }
        compute_batch();
        // Requests that came in meanwhile are read before the next run, so
        // they queue behind the older ones in the order they arrived.
        if (!waiting_.empty()) schedule_pump();
        return;
      } else {
        auto next = waiting_.pop();
        waiting_changed();
        computing_bytes_ = next.bytes;
        compute(next);
      }
    }
  }

  struct Waiting;
  // Drops the oldest waiting request when its client is gone; true if it did.
  bool drop_closed();
  void compute(const Waiting& next);
  void compute_batch();
  void waiting_changed() {
    if (waiting_changed_) waiting_changed_(waiting_.size());
  }
  // The connection sent its next request, or closed.
  void heard(Connection& connection);
  // With batching, requests read in the same turn of the event loop gather
  // before the worker computes, so they can share a run; nothing waits for
  // requests that have not arrived.
  void schedule_pump() {
    if (pump_posted_) return;
    pump_posted_ = true;
    asio::post(context_, [this] {
      pump_posted_ = false;
      pump();
    });
  }

  asio::io_context context_;  // first member: outlives everything bound to it
  std::size_t max_body_bytes_;
  WriteHold write_hold_;
  asio::steady_timer hold_timer_;
  std::uint64_t hold_generation_ = 0;
  struct Waiting {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Request> request;
    std::size_t bytes;  // target and body: a measure of the computation's cost
  };
  engine::WaitingQueue<Waiting> waiting_;
  std::size_t max_waiting_;
  std::size_t max_batch_requests_;
  bool pump_posted_ = false;
  bool trim_posted_ = false;
  std::function<void(std::size_t)> waiting_changed_;
  std::function<bool()> close_after_answer_;
  std::chrono::steady_clock::duration last_compute_{};
  std::size_t computing_bytes_ = 0;
  AnswerHold answer_hold_;
  GatherHold gather_hold_;
  std::uint64_t runs_ = 0;  // batched runs so far: names the run a connection's answer came from
  Service service_{Application()};
  std::map<Connection*, std::weak_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
  std::function<void()> drained_;
  std::function<void(std::size_t)> connections_changed_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  friend class Worker;  // sends the answers it held

 public:
  enum class State { Idle, Reading, Waiting, Writing, Closing, Closed };

  Connection(tcp::socket socket, Worker& worker)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), worker_(worker) {
    boost::system::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      const auto address = remote.address();
      peer_ = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
              std::to_string(remote.port());
    }
    socket_.set_option(tcp::no_delay(true), ec);
    // Answers are first offered to the socket directly (see write).
    socket_.non_blocking(true, ec);
  }

  State state() const { return state_; }

  void start() { wait_for_request(); }

  // The run whose answer this connection's client has not followed yet; 0: none.
  std::uint64_t awaited_after = 0;

  // Closes an idle connection at once (graceful stop).
  void close_if_idle() {
    if (state_ == State::Idle) close();
  }

 private:
  void wait_for_request() {
    if (worker_.stopping()) return close();
    state_ = State::Idle;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The head must parse whatever length it announces; the body is limited
    // once the head is in. (boost::none would refuse every body here.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buffer_.size() > 0) return read_head();  // a pipelined request is waiting
    expires_after(kKeepAlive);
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    state_ = State::Reading;
    expires_after(kRequestHead);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    auto& head = parser_->get();
    // Beast reads an unknown coding as no body at all, and its bytes as the next request.
    if (const unsigned fault = transfer_coding_fault(head)) return answer_and_close(fault);
    if (parser_->is_done()) return dispatch(false);

    const auto length = parser_->content_length();
    if (length && *length > worker_.max_body_bytes()) {
      // Not read at all: answer, then close, discarding what the client still sends.
      return dispatch(true);
    }
    parser_->body_limit(worker_.max_body_bytes());
    const auto expect = head[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, head.version());
      expires_after(kWriteTimeout);
      return bhttp::async_write(socket_, *interim,
                                [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
                                  if (wec) return self->close();
                                  self->read_body();
                                });
    }
    read_body();
  }

  void read_body() {
    expires_after(kBodyTimeout);
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->dispatch(true);
      if (ec) return self->on_read_error(ec);
      self->dispatch(false);
    });
  }

  void on_read_error(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return answer_and_close(431);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return answer_and_close(400);
    }
    close();  // timeout, disconnect, or a message cut short
  }

  void answer_and_close(unsigned status) {
    unread_input_ = true;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(status);
    res->set(bhttp::field::date, beast_date());
    res->keep_alive(false);
    res->prepare_payload();
    write(res, false);
  }

  void dispatch(bool body_too_large) {
    state_ = State::Waiting;
    no_deadline();  // as before: nothing is pending while the request waits or computes
    const std::size_t bytes = parser_->get().target().size() + parser_->get().body().size();
    worker_.admit(shared_from_this(), read_request(body_too_large), bytes);
  }

  std::shared_ptr<Request> read_request(bool body_too_large) {
    auto& message = parser_->get();
    auto built = std::make_shared<Request>();
    Request& request = *built;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.version = "HTTP/" + std::to_string(message.version() / 10) + "." + std::to_string(message.version() % 10);
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    if (body_too_large) {
      request.body_too_large = true;
    } else {
      request.body = std::move(message.body());
    }
    request.peer = peer_;
    return built;
  }

  // Sends the answer to the request this connection is waiting on.
  void respond(const Request& request, Response answer) {
    if (state_ == State::Closed) return;
    unread_input_ = request.body_too_large;
    large_answer_ = answer.body.size() >= kTrimAfterAnswerBytes;
    auto& message = parser_->get();
    const bool body_too_large = request.body_too_large;
    const unsigned status = answer.status >= 100 && answer.status <= 999 ? answer.status : 500u;
    const bool keep_alive = message.keep_alive() && !body_too_large && !worker_.stopping() &&
                            !worker_.close_after_answer();
    if (plain_answer(status, answer)) {
      auto out = std::make_shared<Outgoing>();
      out->head = head_text(message.version(), status, answer.content_type, keep_alive, answer.body.size());
      if (request.method != "HEAD") out->body = std::move(answer.body);  // HEAD: the length GET would send
      return write(out, keep_alive);
    }

    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(message.version());
    res->result(status);
    res->set(bhttp::field::date, beast_date());
    if (!answer.content_type.empty()) res->set(bhttp::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    res->keep_alive(keep_alive);
    if (request.method == "HEAD") {
      res->content_length(answer.body.size());  // the length of what GET would send, no body
    } else {
      res->body() = std::move(answer.body);
      res->prepare_payload();
    }
    write(res, keep_alive);
  }

  void write(const std::shared_ptr<Outgoing>& out, bool keep_alive) {
    state_ = State::Writing;
    if (worker_.defer(shared_from_this(), out, keep_alive)) return;
    send(out, keep_alive);
  }

  // Writes an answer now (or starts to); the worker calls it for held answers.
  void send(const std::shared_ptr<Outgoing>& out, bool keep_alive) {
    if (state_ == State::Closed) return;
    // An answer the socket takes whole is done at once: the next request is
    // computed without a round through the event loop and the write hold.
    beast::error_code ec;
    const std::array<asio::const_buffer, 2> whole{asio::buffer(out->head), asio::buffer(out->body)};
    const std::size_t sent = socket_.write_some(whole, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    if (sent == out->head.size() + out->body.size()) return written({}, keep_alive, false);

    expires_after(kWriteTimeout);
    worker_.write_started(this);
    const std::size_t head_sent = std::min(sent, out->head.size());
    const std::array<asio::const_buffer, 2> rest{asio::buffer(out->head) + head_sent,
                                                 asio::buffer(out->body) + (sent - head_sent)};
    asio::async_write(socket_, rest, [self = shared_from_this(), out, keep_alive](beast::error_code wec, std::size_t) {
      self->written(wec, keep_alive, true);
    });
  }

  void write(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res, bool keep_alive) {
    state_ = State::Writing;
    expires_after(kWriteTimeout);
    worker_.write_started(this);
    bhttp::async_write(socket_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      self->written(ec, keep_alive, true);
    });
  }

  // write_was_timed: the write went through write_started(), so the write hold counts it.
  void written(beast::error_code ec, bool keep_alive, bool write_was_timed) {
    if (write_was_timed) worker_.write_finished(this);
    if (large_answer_) worker_.trim_soon();  // runs once the answer's buffer is freed
    if (ec) return close();
    if (keep_alive && !worker_.stopping()) return wait_for_request();
    // Unread input would turn the close into a reset that can
    // destroy the answer in flight: drain it first.
    if (unread_input_ || buffer_.size() > 0) return linger();
    close();
  }

  static beast::string_view beast_date() {
    const std::string_view date = http_date();
    return {date.data(), date.size()};
  }

  // Timeouts: one deadline for whatever operation is pending, checked by a
  // timer that is only set again when it fires or must fire sooner, so a
  // request costs no timer system calls.
  void expires_after(std::chrono::steady_clock::duration limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (!timer_set_ || deadline_ < timer_at_) set_timer();
  }

  void no_deadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void set_timer() {
    timer_set_ = true;
    timer_at_ = deadline_;
    const auto generation = ++timer_generation_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), generation](beast::error_code) {
      if (generation != self->timer_generation_ || self->state_ == State::Closed) return;
      self->timer_set_ = false;
      if (self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->close();  // timed out
      self->set_timer();
    });
  }

  // Half-closes and discards what the peer still sends, so it reads the answer
  // rather than a reset; bounded by the close timeout.
  void linger() {
    state_ = State::Closing;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    expires_after(kCloseTimeout);
    buffer_.consume(buffer_.size());
    discard();
  }

  void discard() {
    socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->discard();
    });
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    boost::system::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    worker_.remove(this);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timer_at_{};
  std::uint64_t timer_generation_ = 0;
  bool timer_set_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Worker& worker_;
  std::string peer_;
  State state_ = State::Idle;
  bool unread_input_ = false;
  bool large_answer_ = false;
};

bool Worker::defer(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Outgoing>& out,
                   bool keep_alive) {
  // Batches already send their answers together; holding them bought nothing measurable.
  if (service_.batch) return false;
  return answer_hold_.hold([connection, out, keep_alive] { connection->send(out, keep_alive); }, last_compute_,
                           computing_bytes_, std::chrono::steady_clock::now());
}

void Worker::admit(std::shared_ptr<Connection> connection, std::shared_ptr<Request> request,
                   std::size_t request_bytes) {
  heard(*connection);
  if (waiting_.size() >= max_waiting_) {
    // Refused before any work; the client may try again on the same connection.
    Response busy = error_response("the server is busy: too many requests are waiting; try again shortly");
    busy.status = 503;
    busy.headers.emplace_back("Retry-After", "1");
    if (service_.refused) service_.refused(*request, busy);
    connection->respond(*request, std::move(busy));
    return;
  }
  waiting_.push({std::move(connection), std::move(request), request_bytes});
  waiting_changed();
  if (service_.batch) return schedule_pump();
  pump();
}

void Worker::heard(Connection& connection) {
  if (connection.awaited_after != 0 && connection.awaited_after == runs_) gather_hold_.heard();
  connection.awaited_after = 0;
}

bool Worker::drop_closed() {
  if (waiting_.front().connection->state() != Connection::State::Closed) return false;
  waiting_.pop();
  waiting_changed();
  return true;
}

void Worker::compute(const Waiting& next) {
  Response answer = handle(*next.request);
  if (next.bytes >= kTrimAfterRequestBytes) trim_soon();
  next.connection->respond(*next.request, std::move(answer));
}

// The oldest request with the waiting ones of its method and path: the batch
// application answers those it takes; the others keep their places.
void Worker::compute_batch() {
  const std::vector<std::size_t> picked = waiting_.together(max_batch_requests_, [](const Waiting& a,
                                                                                    const Waiting& b) {
    return a.request->method == b.request->method && a.request->path == b.request->path;
  });
  const Request& head = *waiting_.front().request;
  std::vector<const Request*> requests;
  for (const std::size_t i : picked) requests.push_back(waiting_[i].request.get());
  computing_bytes_ = waiting_.front().bytes;
  std::vector<std::optional<Response>> answers = picked.size() == 1 ? std::vector<std::optional<Response>>{handle(head)}
                                                                    : handle_batch(requests);

  std::vector<bool> answered(picked.size());
  for (std::size_t k = 0; k < picked.size(); ++k) answered[k] = answers[k].has_value();
  std::vector<Waiting> done = waiting_.take(picked, answered);
  waiting_changed();
  ++runs_;
  std::size_t open = 0;
  std::size_t next = 0;
  for (std::size_t k = 0; k < picked.size(); ++k) {
    if (!answered[k]) continue;
    Waiting& entry = done[next++];
    if (entry.bytes >= kTrimAfterRequestBytes) trim_soon();
    entry.connection->respond(*entry.request, std::move(*answers[k]));
    if (entry.connection->state() != Connection::State::Closed) {
      entry.connection->awaited_after = runs_;
      ++open;
    }
  }
  gather_hold_.ran(last_compute_, open, std::chrono::steady_clock::now());
}

void Worker::add(const std::shared_ptr<Connection>& connection) {
  connections_.emplace(connection.get(), connection);
  if (connections_changed_) connections_changed_(connections_.size());
}

void Worker::remove(Connection* connection) {
  heard(*connection);
  if (connections_.erase(connection) > 0 && connections_changed_) connections_changed_(connections_.size());
  check_drained();
}

void Worker::begin_graceful_stop(std::function<void()> drained) {
  stopping_ = true;
  drained_ = std::move(drained);
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& [raw, weak] : connections_) {
    if (auto c = weak.lock(); c && c->state() == Connection::State::Idle) idle.push_back(std::move(c));
  }
  for (const auto& c : idle) c->close_if_idle();
  check_drained();
}

// Accepts on every listening socket and hands connections to the worker.
class Listener {
 public:
  Listener(asio::io_context& context, Worker& worker, bool reuse_port = false)
      : context_(context), worker_(worker), retry_(context), reuse_port_(reuse_port) {}

  // Opens and binds every endpoint; gives the last error when none could be.
  boost::system::error_code listen(const std::vector<tcp::endpoint>& endpoints) {
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
      tcp::acceptor acceptor(context_);
      boost::system::error_code ec;
      acceptor.open(endpoint.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && reuse_port_)
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
      // Each family gets its own socket, so "::" and "0.0.0.0" can both be bound.
      if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(kBacklog, ec);
      if (ec) {
        last = ec;
        continue;
      }
      acceptors_.push_back(std::make_unique<tcp::acceptor>(std::move(acceptor)));
    }
    return acceptors_.empty() ? last : boost::system::error_code();
  }

  void start() {
    for (auto& acceptor : acceptors_) accept(*acceptor);
  }

  // Runs on the accepting thread.
  void close() {
    boost::system::error_code ec;
    retry_.cancel();
    for (auto& acceptor : acceptors_) acceptor->close(ec);
  }

 private:
  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept(worker_.context(), [this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        retry_.expires_after(100ms);
        retry_.async_wait([this, &acceptor](boost::system::error_code wec) {
          if (!wec) accept(acceptor);
        });
        return;
      }
      asio::post(worker_.context(), [this, s = std::move(socket)]() mutable {
        auto connection = std::make_shared<Connection>(std::move(s), worker_);
        if (worker_.stopping()) return;
        worker_.add(connection);
        connection->start();
      });
      accept(acceptor);
    });
  }

  asio::io_context& context_;
  Worker& worker_;
  asio::steady_timer retry_;
  bool reuse_port_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
};

std::vector<tcp::endpoint> unique_endpoints(const tcp::resolver::results_type& results) {
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) {
    if (std::find(out.begin(), out.end(), entry.endpoint()) == out.end()) out.push_back(entry.endpoint());
  }
  return out;
}

// Runs an event loop until it is stopped or out of work. A handler that throws
// costs its own connection, never the thread.
void run_guarded(const std::function<void()>& run) {
  while (true) {
    try {
      run();
      return;
    } catch (const std::exception& e) {
      std::cerr << "Error: unexpected failure in the HTTP server: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Error: unexpected failure in the HTTP server" << std::endl;
    }
  }
}

}  // namespace

int serve(const ServerOptions& options, WorkerFactory factory) {
  asio::io_context main_context;
  // Registered first so that a signal from here on stops the server instead of
  // killing the process.
  asio::signal_set signals(main_context, SIGINT, SIGTERM, SIGQUIT);

  boost::system::error_code ec;
  tcp::resolver resolver(main_context);
  const auto results = resolver.resolve(options.host, std::to_string(options.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) {
    std::cerr << "Error: " << describe(ec) << ": cannot resolve " << options.host << std::endl;
    return 1;
  }
  const auto endpoints = unique_endpoints(results);
  if (endpoints.empty()) {
    std::cerr << "Error: Can not bind to address." << std::endl;
    return 1;
  }

  Worker worker(options, options.max_body_bytes);
  worker.set_connections_changed(options.connections_changed);
  worker.set_waiting_changed(options.waiting_changed);
  worker.set_close_after_answer(options.close_after_answer);
  asio::io_context accept_context;
  Listener listener(accept_context, worker, options.reuse_port);
  if (const auto bind_error = listener.listen(endpoints)) {
    std::cerr << "Error: " << describe(bind_error) << ": cannot listen on " << options.host << " port " << options.port
              << std::endl;
    return 1;
  }

  // The side port: its own worker whose one thread both accepts and answers.
  std::unique_ptr<Worker> side_worker;
  std::unique_ptr<Listener> side_listener;
  if (options.side) {
    const auto side_failed = [&](const boost::system::error_code& sec) {
      std::cerr << "Error: cannot listen on port " << options.side->port << " of " << options.host << ": "
                << describe(sec) << std::endl;
      return 1;
    };
    const auto side_results = resolver.resolve(options.host, std::to_string(options.side->port),
                                               tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return side_failed(ec);
    side_worker = std::make_unique<Worker>(options, kSideMaxBody);
    side_worker->set_application(options.side->application);
    side_listener = std::make_unique<Listener>(side_worker->context(), *side_worker);
    if (const auto bind_error = side_listener->listen(unique_endpoints(side_results))) return side_failed(bind_error);
  }

  // The server's threads (and any they start) leave the stop signals to the
  // main thread, so a signal never interrupts a call in the middle of a request.
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  for (int number : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop_signals, number);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  std::atomic<int> status{0};
  auto worker_guard = asio::make_work_guard(worker.context());
  std::promise<void> worker_finished;
  std::future<void> worker_done = worker_finished.get_future();
  std::thread worker_thread([&] {
    bool ready = false;
    try {
      worker.set_application(factory());
      ready = true;
    } catch (const std::exception& e) {
      std::cerr << "Error! " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Error! the worker could not start" << std::endl;
    }
    if (ready) {
      run_guarded([&] { worker.run(options.poll_before_sleep); });
    } else {
      status = 1;
      asio::post(main_context, [&] {
        signals.cancel();
        main_context.stop();
      });
    }
    worker_finished.set_value();
  });
  listener.start();
  std::thread accept_thread([&] { run_guarded([&] { accept_context.run(); }); });
  std::thread side_thread;
  if (side_listener) {
    side_listener->start();
    side_thread = std::thread([&] { run_guarded([&] { side_worker->run({}); }); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Ends the side port at once: it holds no request worth waiting for.
  const auto stop_side = [&] {
    if (!side_worker) return;
    asio::post(side_worker->context(), [&] { side_listener->close(); });
    side_worker->context().stop();
  };

  bool stopping = false;
  asio::steady_timer deadline(main_context);
  const auto stop_now = [&] {
    stop_side();
    asio::post(accept_context, [&] { listener.close(); });
    worker_guard.reset();
    worker.context().stop();
    main_context.stop();
  };
  std::function<void(boost::system::error_code, int)> on_signal = [&](boost::system::error_code sec, int number) {
    if (sec) return;
    if (number == SIGTERM && !stopping) {
      stopping = true;
      worker.announce_stop();
      asio::post(accept_context, [&] { listener.close(); });
      asio::post(worker.context(), [&] { worker.begin_graceful_stop([&] { asio::post(main_context, stop_now); }); });
      deadline.expires_after(kGracefulStop);
      deadline.async_wait([&](boost::system::error_code tec) {
        if (!tec) stop_now();
      });
    } else if (number != SIGTERM) {
      return stop_now();
    }
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  main_context.run();

  // The accepting thread only waits on sockets; it ends as soon as they close.
  asio::post(accept_context, [&] { listener.close(); });
  accept_thread.join();
  stop_side();
  if (side_thread.joinable()) side_thread.join();
  worker_guard.reset();
  worker.context().stop();
  if (worker_done.wait_for(kImmediateStopGrace) != std::future_status::ready) {
    // A handler is still computing; the stop does not wait for it.
    std::fflush(nullptr);
    std::_Exit(status.load());
  }
  worker_thread.join();
  return status.load();
}

}  // namespace tavrin::http
