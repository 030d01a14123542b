// What the worker's answer hold, gather hold, write hold and polling buy, each switched off in turn against
// the defaults, side by side in one run: requests per second of a closed loop of C keep-alive
// connections on one client thread, against a server whose application only spins for a fixed
// time and answers a fixed number of bytes (so our own code weighs as much as it ever can).
//
//   build/tavrin_http_bench [--benchmark_filter=tiny]
//
// Cases: scenario / setting, with the setting one of
//   defaults, no_answer_hold, no_polling, no_write_hold, no_gather_hold.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "src/main/http.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tavrin::http::Request;
using tavrin::http::Response;

struct Scenario {
  const char* name;
  std::chrono::microseconds compute;        // one request alone
  std::chrono::microseconds compute_extra;  // each further request of a batch; batching off when zero
  std::size_t answer_bytes;
  int connections;
  // When set, every second connection asks for a computation this long with a short answer
  // instead; the latencies are those of the other connections' answers.
  std::chrono::microseconds slow_compute{0};
  // With batching on, the batch path takes only the oldest request (windows too long to share).
  bool head_only = false;
};

// Short texts on a tiny model; a small model's long outputs; short texts batched on a small model.
constexpr Scenario kScenarios[] = {
    {"tiny_1conn", 20us, 0us, 300, 1},
    {"tiny_32conn", 20us, 0us, 300, 32},
    {"small_large_answers_8conn", 2000us, 0us, 2'000'000, 8},
    {"large_answers_beside_slow_2conn", 1000us, 0us, 8'000'000, 2, 20'000us},
    {"tiny_batched_1conn", 20us, 5us, 300, 1},
    {"tiny_batched_32conn", 20us, 5us, 300, 32},
    {"small_batched_32conn", 2000us, 200us, 2'000, 32},
    {"small_unshared_32conn", 2000us, 0us, 2'000, 32},
    {"small_unshared_batched_32conn", 2000us, 1us, 2'000, 32, 0us, true},
    // A few clients of a small model batched: a second row costs four tenths of the first.
    {"small_batched_3conn", 4000us, 1600us, 2'000, 3},
};

enum Setting { kDefaults, kNoAnswerHold, kNoPolling, kNoWriteHold, kNoGatherHold };
constexpr const char* kSettingNames[] = {"defaults", "no_answer_hold", "no_polling", "no_write_hold", "no_gather_hold"};

void spin(std::chrono::microseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
  }
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

class Server {
 public:
  Server(const Scenario& scenario, Setting setting) : port_(free_port()) {
    tavrin::http::ServerOptions options;
    options.port = port_;
    if (setting == kNoAnswerHold) options.answer_hold = 0us;
    if (setting == kNoPolling) options.poll_before_sleep = 0us;
    if (setting == kNoWriteHold) options.write_hold = 0ms;
    if (setting == kNoGatherHold) options.gather_hold = 0us;
    const std::string body(scenario.answer_bytes, 'x');
    tavrin::http::Service service([scenario, body](const Request& request) {
      if (request.path == "/slow") {
        spin(scenario.slow_compute);
        return Response{200, "application/json", "{}"};
      }
      spin(scenario.compute);
      return Response{200, "application/json", body};
    });
    if (scenario.compute_extra > 0us) {
      service.batch = [scenario, body](const std::vector<const Request*>& requests) {
        std::vector<std::optional<Response>> answers(requests.size(), Response{200, "application/json", body});
        if (scenario.head_only) std::fill(answers.begin() + 1, answers.end(), std::nullopt);
        spin(scenario.compute + scenario.compute_extra * static_cast<int>(requests.size() - 1));
        return answers;
      };
      service.shares = [scenario](const Request&) { return !scenario.head_only; };
    }
    result_ = std::async(std::launch::async,
                         [options, service] { return tavrin::http::serve(options, [service] { return service; }); });
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Server() {
    ::kill(::getpid(), SIGINT);
    result_.get();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::future<int> result_;
};

// C connections, each sending its next request as soon as it has read an answer.
class Load {
 public:
  Load(std::uint16_t port, int connections, bool mixed) {
    for (int i = 0; i < connections; ++i) {
      auto c = std::make_unique<Connection>(io_);
      c->slow = mixed && i % 2 == 1;
      c->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      c->socket.set_option(tcp::no_delay(true));
      connections_.push_back(std::move(c));
    }
  }

  // Runs until `total` answers have been read; returns false on an error.
  bool run(int total) {
    remaining_ = total;
    latencies_.clear();
    failed_ = false;
    for (auto& c : connections_) send(*c);
    io_.restart();
    io_.run();
    return !failed_;
  }

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point sent;
    bool slow = false;
    std::optional<beast::http::response_parser<beast::http::string_body>> parser;
  };

  void send(Connection& c) {
    static const std::string request = "GET /x HTTP/1.1\r\nHost: bench\r\n\r\n";
    static const std::string slow = "GET /slow HTTP/1.1\r\nHost: bench\r\n\r\n";
    c.sent = std::chrono::steady_clock::now();
    asio::async_write(
        c.socket, asio::buffer(c.slow ? slow : request), [this, &c](boost::system::error_code ec, std::size_t) {
          if (ec) return fail();
          c.parser.emplace();
          c.parser->body_limit(boost::none);
          beast::http::async_read(
              c.socket, c.buffer, *c.parser, [this, &c](boost::system::error_code rec, std::size_t) {
                if (rec || c.parser->get().result_int() != 200) return fail();
                if (!c.slow)
                  latencies_.push_back(
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.sent).count());
                if (--remaining_ >= static_cast<int>(connections_.size())) send(c);
              });
        });
  }
  void fail() {
    failed_ = true;
    io_.stop();
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int remaining_ = 0;
  bool failed_ = false;
  std::vector<double> latencies_;

 public:
  // Of the last run, in milliseconds.
  double latency_quantile(double q) {
    if (latencies_.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(latencies_.size() - 1));
    std::nth_element(latencies_.begin(), latencies_.begin() + static_cast<std::ptrdiff_t>(k), latencies_.end());
    return latencies_[k];
  }
};

void BM_Worker(benchmark::State& state) {
  const Scenario& scenario = kScenarios[state.range(0)];
  const auto setting = static_cast<Setting>(state.range(1));
  state.SetLabel(std::string(scenario.name) + "/" + kSettingNames[setting]);
  Server server(scenario, setting);
  Load load(server.port(), scenario.connections, scenario.slow_compute > 0us);
  // A round is long enough to take in many turns of every connection.
  const int per_round = std::max(4 * scenario.connections, static_cast<int>(20ms / scenario.compute));
  load.run(per_round);  // warm-up
  std::int64_t answered = 0;
  double p50 = 0, p99 = 0;
  for (auto _ : state) {
    if (!load.run(per_round)) {
      state.SkipWithError("a request failed");
      break;
    }
    answered += per_round;
    p50 += load.latency_quantile(0.5);
    p99 += load.latency_quantile(0.99);
  }
  const auto rounds = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  // Means over the rounds of each round's quantile.
  state.counters["p50_ms"] = p50 / rounds;
  state.counters["p99_ms"] = p99 / rounds;
}

void Cases(benchmark::internal::Benchmark* b) {
  for (std::int64_t s = 0; s < static_cast<std::int64_t>(std::size(kScenarios)); ++s) {
    for (std::int64_t setting = 0; setting < static_cast<std::int64_t>(std::size(kSettingNames)); ++setting)
      b->Args({s, setting});
  }
}

BENCHMARK(BM_Worker)->Apply(Cases)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Connections the server closes must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
