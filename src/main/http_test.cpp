#include "src/main/http.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavrin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Binding port 0 makes the system pick an unused port. The acceptor closes on return, which frees
// the number for serve() to bind.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Runs serve() on a thread; stops it with a signal at the end.
class Server {
 public:
  // Builds the options in a lambda that runs at once, so the work is left to the other
  // constructor; the application converts to a Service without a batch path. The default for
  // write_hold is read from ServerOptions, so these tests follow a change of it.
  explicit Server(Application app, std::size_t max_body = 1'000'000, std::string host = "127.0.0.1",
                  std::chrono::milliseconds write_hold = ServerOptions{}.write_hold)
      : Server(std::move(app), [&] {
          ServerOptions options;
          options.host = std::move(host);
          options.max_body_bytes = max_body;
          options.write_hold = write_hold;
          return options;
        }()) {}
  // Takes the options by value because the port is overwritten with a free one; a port set by the
  // caller has no effect. The thread gets its own copies of options and service, so the caller's
  // may go away, but references captured inside them must stay valid until the stop.
  Server(const Service& service, ServerOptions options) : port_(free_port()) {
    options.port = port_;
    result_ = std::async(std::launch::async,
                         [options, service] { return serve(options, [service] { return service; }); });
    // Tries to connect up to 200 times with 10 ms between tries, about two seconds of waiting. The
    // connection that succeeds closes at once, yet the server may count it as open for a moment,
    // which matters to tests that watch connections_changed.
    for (int i = 0; i < 200; ++i) {
      try {
        asio::io_context io;
        tcp::socket s(io);
        // Only a server bound to "::1" is probed over IPv6; for "localhost" the IPv4 address is
        // used.
        s.connect(tcp::endpoint(asio::ip::make_address(options.host == "::1" ? "::1" : "127.0.0.1"), port_));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ADD_FAILURE() << "server did not start";
  }
  // A test that called stop() itself must not be stopped again: result_ can be read only once, and
  // a further signal would find no running server.
  ~Server() {
    if (!stopped_) stop(SIGINT);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Signals the whole process and blocks until serve() has returned, then hands on its return
  // value. It may be called once per server.
  int stop(int signal_number) {
    stopped_ = true;
    ::kill(::getpid(), signal_number);
    return result_.get();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::future<int> result_;
  bool stopped_ = false;
};

// A raw client connection: sends bytes, reads responses.
class Client {
 public:
  // Connects before returning and throws on failure, so a constructed Client has an open
  // connection.
  explicit Client(std::uint16_t port, const char* address = "127.0.0.1") : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(address), port));
  }
  // Blocks until all bytes are written, so one call can carry several pipelined requests or a
  // deliberately incomplete one.
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Reads one answer and throws on an error. Set head for the answer to a HEAD request: its
  // Content-Length announces a body that never comes, and without the skip the parser would wait
  // for it.
  beast::http::response<beast::http::string_body> read(bool head = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.skip(head);
    // Beast limits response bodies by default; large answers must not fail on the client's side.
    parser.body_limit(boost::none);
    // The stop signals reach this thread too; a read they interrupt goes on.
    boost::system::error_code ec;
    // The parser and buffer_ keep what has arrived, so repeating the call continues the same
    // answer.
    do {
      beast::http::read(socket_, buffer_, parser, ec);
    } while (ec == asio::error::interrupted);
    if (ec) throw boost::system::system_error(ec);
    return parser.release();
  }
  // Whether the server closed the connection (reads until EOF or an error).
  bool closed_by_server() {
    boost::system::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    // A reset counts as a close too, since a server that closes with unread input may cause one
    // instead of a clean end. If a byte of data arrives instead, the result is false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }

 private:
  // Declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  // Kept between calls of read(): with pipelining, one read may already bring in the start of the
  // next answer, and a buffer per call would lose it.
  beast::flat_buffer buffer_;
};

// An application that records the requests it sees.
struct Recorder {
  // Held by the worker while it appends. Tests look at seen after their answers have arrived.
  std::mutex mutex;
  std::vector<Request> seen;
  // The returned function holds a pointer to this Recorder, which must outlive the server using
  // it.
  Application app() {
    return [this](const Request& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
      return Response{200, "text/plain", "path=" + r.path};
    };
  }
};

TEST(HttpServer, FillsTheRequestRecord) {
  Recorder recorder;
  Server server(recorder.app());
  Client client(server.port());
  // The target splits at the first '?': the path is "/embeddings/" with its trailing slash, the
  // query "text=a%20b&x=1" with %20 left undecoded.
  client.send(
      "POST /embeddings/?text=a%20b&x=1 HTTP/1.1\r\nHost: h\r\nX-Custom: One\r\nContent-Length: 5\r\n\r\nhello");
  const auto res = client.read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[beast::http::field::content_type], "text/plain");
  EXPECT_EQ(res.body(), "path=/embeddings/");
  ASSERT_EQ(recorder.seen.size(), 1u);
  const Request& r = recorder.seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/embeddings/?text=a%20b&x=1");
  EXPECT_EQ(r.path, "/embeddings/");
  EXPECT_EQ(r.query, "text=a%20b&x=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.header("x-custom"), "One");
  EXPECT_EQ(r.header("CONTENT-LENGTH"), "5");
  EXPECT_FALSE(r.header("missing"));
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.body_too_large);
  EXPECT_TRUE(r.peer.starts_with("127.0.0.1:")) << r.peer;
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  Recorder recorder;
  Server server(recorder.app());
  Client client(server.port());
  // All three requests go out in one write, so the server finds the next one already buffered
  // after each answer. The second has a chunked body, one chunk of 3 bytes, and must be recorded
  // as the plain "abc"; only the third asks for the connection to be closed.
  client.send(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read().body(), "path=/a");
  EXPECT_EQ(client.read().body(), "path=/b");
  const auto last = client.read();
  EXPECT_EQ(last.body(), "path=/c");
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(client.closed_by_server());
  ASSERT_EQ(recorder.seen.size(), 3u);
  EXPECT_EQ(recorder.seen[1].body, "abc");
}

// The processes sharing one port even out their connections: a process asked
// to give one up answers "Connection: close" and ends it; it is asked only where
// the connection would otherwise stay open.
TEST(HttpServer, AConnectionGivenUpEndsAfterItsAnswer) {
  Recorder recorder;
  std::atomic<int> asked = 0;
  ServerOptions options;
  options.close_after_answer = [&] { return ++asked == 2; };
  Server server(Service(recorder.app()), options);
  Client client(server.port());
  client.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client.read().keep_alive());
  client.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto given_up = client.read();
  EXPECT_EQ(given_up.body(), "path=/b");
  EXPECT_FALSE(given_up.keep_alive());
  EXPECT_TRUE(client.closed_by_server());
  Client closing(server.port());
  closing.send("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(closing.read().keep_alive());
  EXPECT_EQ(asked.load(), 2);
}

// The answer's bytes are the ones Beast writes for the same answer: status
// line, Date, Content-Type, Connection as keep-alive needs it, Content-Length.
TEST(HttpServer, AnswerBytesAreTheOnesBeastWrites) {
  struct Case {
    std::string request;
    Response answer;
  };
  // The rows mix HTTP versions and Connection headers with unusual answers: no content type, a
  // content type surrounded by blanks, a status without a standard reason phrase (599), an extra
  // header, and 204, which has no body.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", {200, "application/json", R"({"a":[1.0]})"}},
      {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {404, "", ""}},
      {"GET /a HTTP/1.0\r\n\r\n", {200, "text/html", "<p>page</p>"}},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {500, " text/plain \t", "x"}},
      {"HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n", {200, "text/html", "hello"}},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", {599, "text/plain", "odd"}},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", {401, "", "", {{"WWW-Authenticate", "Bearer"}}}},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", {204, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + std::to_string(c.answer.status));
    Server server([&](const Request&) { return c.answer; });
    Client client(server.port());
    client.send(c.request);
    client.socket().shutdown(tcp::socket::shutdown_send);  // the server closes after its answer
    std::string bytes;
    boost::system::error_code ec;
    do {
      // Reads until the server closes, which collects the raw bytes without parsing them. The
      // dynamic buffer appends, so a repeat after an interruption keeps what came before.
      asio::read(client.socket(), asio::dynamic_buffer(bytes), ec);
    } while (ec == asio::error::interrupted);
    const auto date_at = bytes.find("\r\nDate: ");
    ASSERT_NE(date_at, std::string::npos) << bytes;
    // The search starts 2 characters on, past the line break that begins the match itself, and so
    // finds the one that ends the Date line.
    const auto date_end = bytes.find("\r\n", date_at + 2);

    const bool head = c.request.starts_with("HEAD");
    const unsigned version = c.request.find("HTTP/1.0") != std::string::npos ? 10 : 11;
    beast::http::response<beast::http::string_body> expected;
    expected.version(version);
    expected.result(c.answer.status);
    // The date depends on the moment of the answer, so it is copied from the bytes received; the
    // marker is 8 characters long, hence the offset. Everything else is built independently.
    expected.set(beast::http::field::date, bytes.substr(date_at + 8, date_end - date_at - 8));
    if (!c.answer.content_type.empty()) expected.set(beast::http::field::content_type, c.answer.content_type);
    for (const auto& [name, value] : c.answer.headers) expected.set(name, value);
    // HTTP/1.1 connections stay open unless the request says "close", HTTP/1.0 ones close unless
    // it says "keep-alive". The text search works because these words occur only in the Connection
    // headers of the cases.
    expected.keep_alive(c.request.find("close") == std::string::npos &&
                        (version == 11 || c.request.find("keep-alive") != std::string::npos));
    std::ostringstream written;
    // For HEAD only the header section is expected, with the length the body would have had: 5 for
    // "hello".
    if (head) {
      expected.content_length(c.answer.body.size());
      written << expected.base();
    } else {
      expected.body() = c.answer.body;
      expected.prepare_payload();
      written << expected;
    }
    EXPECT_EQ(bytes, written.str());
  }
}

// Keep-alive is 5 s from the end of the last answer: an idle connection goes
// then, a connection used again in between stays open past the first 5 s.
TEST(HttpServer, KeepAliveCountsFromTheLastAnswer) {
  Recorder recorder;
  Server server(recorder.app());
  Client idle(server.port());
  Client busy(server.port());
  const auto ask = [&] {
    busy.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(busy.read().body(), "path=/again");
  };
  ask();
  // Each pause is shorter than the 5 s limit, but two add up to 6 s. A limit counted from the
  // connection's start, or from its first answer, would close busy before the third request.
  std::this_thread::sleep_for(3s);
  ask();
  std::this_thread::sleep_for(3s);
  ask();  // 6 s after the first request
  // By now idle has been silent for about 6 s, so this returns promptly and the clock for busy
  // starts close to its last answer.
  EXPECT_TRUE(idle.closed_by_server());
  const auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(busy.closed_by_server());
  const auto open_for = std::chrono::steady_clock::now() - last;
  // The window around 5 s leaves room for timer inaccuracy and a loaded machine.
  EXPECT_GT(open_for, 4s);
  EXPECT_LT(open_for, 8s);
}

TEST(HttpServer, BodyOverTheLimitIsFlaggedNotBuffered) {
  Recorder recorder;
  // A limit of 10 bytes: "exact" sends just 10 and passes, "length" declares 65536, and "chunked"
  // declares nothing and exceeds the limit only with its second chunk, 8 + 8 = 16. "expect" never
  // sends its body, so the server has to answer from the declared length alone.
  Server server(recorder.app(), 10);
  const std::string big(std::size_t{64} * 1024, 'x');
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"exact", "POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"length", "POST /len HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"chunked",
       "POST /chunk HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n"
       "89abcdef\r\n0\r\n\r\n"},
      {"expect", "POST /exp HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A connection for each case, so body bytes the server left unread cannot be taken for the
    // next case's request.
    Client client(server.port());
    client.send(c.request);
    const auto res = client.read();
    EXPECT_EQ(res.result_int(), 200u) << c.name;
  }
  ASSERT_EQ(recorder.seen.size(), 4u);
  EXPECT_FALSE(recorder.seen[0].body_too_large);
  EXPECT_EQ(recorder.seen[0].body, "0123456789");
  // Index 0 is the "exact" case. The others still reach the application, flagged and with an empty
  // body, so that it can choose the answer; here that is a plain 200.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(recorder.seen[i].body_too_large) << recorder.seen[i].path;
    EXPECT_EQ(recorder.seen[i].body, "") << recorder.seen[i].path;
  }
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  Recorder recorder;
  Server server(recorder.app());
  Client client(server.port());
  client.send("POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The client holds the body back until this interim answer arrives. A server that waited for the
  // body first would leave both sides waiting.
  EXPECT_EQ(client.read().result_int(), 100u);
  client.send("abc");
  EXPECT_EQ(client.read().result_int(), 200u);
  EXPECT_EQ(recorder.seen.at(0).body, "abc");
}

TEST(HttpServer, ApplicationFailuresBecome500Json) {
  // One path for each kind of failure: a standard exception, whose text must come back escaped in
  // JSON; a thrown value that is no exception object, which gets a generic text; and a status that
  // does not fit HTTP's three digits.
  Server server([](const Request& r) -> Response {
    if (r.path == "/throw") throw std::runtime_error("boom \"quoted\"");
    if (r.path == "/int") throw 42;
    if (r.path == "/status") return {1000, "", ""};
    return {204, "", ""};
  });
  Client client(server.port());
  // The requests share one connection, so the test also shows that a failure neither closes it nor
  // loses the requests behind it.
  client.send(
      "GET /throw HTTP/1.1\r\nHost: h\r\n\r\nGET /int HTTP/1.1\r\nHost: h\r\n\r\nGET /status HTTP/1.1\r\nHost: "
      "h\r\n\r\n");
  auto res = client.read();
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res[beast::http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), R"({"error":"boom \"quoted\""})");
  res = client.read();
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), R"({"error":"internal error"})");
  EXPECT_EQ(client.read().result_int(), 500u);
}

TEST(HttpServer, MalformedRequestsAreRefusedAndOthersUndisturbed) {
  Recorder recorder;
  Server server(recorder.app());
  {
    Client bad(server.port());
    bad.send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(bad.read().result_int(), 400u);
    EXPECT_TRUE(bad.closed_by_server());
  }
  {
    Client huge(server.port());
    // A single header of 64 KiB goes over the limit for the header section, which has its own
    // status, 431, separate from the 400 for a syntax error.
    huge.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(std::size_t{64} * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(huge.read().result_int(), 431u);
  }
  {
    Client quitter(server.port());  // leaves halfway through a request
    quitter.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\npartial");
  }
  Client waiting(server.port());  // connected, silent
  Client good(server.port());
  // The two requests are pipelined: if the server sent a body after the HEAD answer, its bytes
  // would stand where the second answer's status line is expected.
  good.send("HEAD /head HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.0\r\n\r\n");
  const auto head = good.read(/*head=*/true);
  EXPECT_EQ(head[beast::http::field::content_length], "10");  // "path=/head", not sent
  const auto after = good.read();
  EXPECT_EQ(after.body(), "path=/after");
  EXPECT_EQ(after.version(), 10u);
  EXPECT_FALSE(after.keep_alive());
  EXPECT_TRUE(good.closed_by_server());
  // Only the HEAD and the GET count. The malformed, the oversized and the half-sent request must
  // not have reached the application.
  ASSERT_EQ(recorder.seen.size(), 2u);
}

TEST(HttpServer, TransferCodingsOtherThanChunkedAre501AndClose) {
  Recorder recorder;
  Server server(recorder.app());
  const struct {
    const char* codings;
    unsigned status;
  } cases[] = {
      {"xchunked", 501},    {"gzip, chunked", 501}, {"chunked, gzip", 501},
      {"chunked;x=1", 501}, {"identity", 501},      {"chunked, chunked", 400},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    // Were the coding read as "no body", the body would be taken for a second request.
    client.send(std::string("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ") + c.codings +
                "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto res = client.read();
    EXPECT_EQ(res.result_int(), c.status) << c.codings;
    EXPECT_FALSE(res.keep_alive()) << c.codings;
    EXPECT_TRUE(client.closed_by_server()) << c.codings;
  }
  EXPECT_TRUE(recorder.seen.empty());

  // Chunked alone, in any case and over two fields, is read as before.
  Client good(server.port());
  good.send(
      "POST /y HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\nTransfer-Encoding: Chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(good.read().body(), "path=/y");
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].body, "hello");
}

TEST(HttpServer, GracefulStopFinishesTheRunningRequest) {
  std::promise<void> started;
  Server server([&](const Request&) {
    // A promise can be set only once, so this application serves a single request.
    started.set_value();
    std::this_thread::sleep_for(300ms);
    return Response{200, "", "done"};
  });
  Client idle(server.port());
  Client client(server.port());
  client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Without this wait the signal could arrive before the request was read, and there would be no
  // running request to finish.
  started.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  // stop() blocks until serve() returns, so it runs on another thread while this one reads the
  // answer.
  auto stopped = std::async(std::launch::async, [&] { return server.stop(SIGTERM); });
  const auto res = client.read();
  EXPECT_EQ(res.body(), "done");
  // Although the client asked for nothing of the kind, an answer finished during a stop announces
  // the close.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(stopped.get(), 0);
  // Far below the 30 s a graceful stop may take: the silent connection must not use up that time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(idle.closed_by_server());
}

// An answer larger than the socket buffers only moves while the worker's event
// loop runs, so a request from another connection waits until it is sent:
// otherwise the first client would wait for the second one's computation.
TEST(HttpServer, LargeAnswerIsSentBeforeTheNextRequestIsComputed) {
  const std::string big(8 << 20, 'x');
  // big_started makes sure /next is sent only once /big is being computed; big_received tells the
  // application that the first client has its whole answer.
  std::promise<void> big_started, big_received;
  auto received = big_received.get_future();
  Server server(
      [&](const Request& r) {
        if (r.path == "/big") {
          big_started.set_value();
          return Response{200, "", big};
        }
        // Computed too early, this waits in vain: the rest of /big is stuck behind it.
        const bool after = received.wait_for(10s) == std::future_status::ready;
        return Response{200, "", after ? "after the large answer" : "during the large answer"};
      },
      1'000'000, "127.0.0.1", 60s);  // a hold long enough that a busy machine cannot end it early
  Client first(server.port());
  Client second(server.port());
  auto reader = std::async(std::launch::async, [&] {
    first.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Plain reads into a large buffer: the client keeps up with the server.
    std::vector<char> chunk(1 << 20);
    std::size_t total = 0;
    boost::system::error_code ec;
    while (!ec) total += first.socket().read_some(asio::buffer(chunk), ec);
    // Set after the read loop has ended, which takes the server's close as well as the last byte.
    big_received.set_value();
    return total;
  });
  // The large answer's write starts before the worker reads anything else.
  big_started.get_future().wait();
  second.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(second.read().body(), "after the large answer");
  // The total includes the header section, so it must exceed the body's size.
  EXPECT_GT(reader.get(), big.size());
}

// Quick answers wait while further ready requests are computed, but not for a
// request larger than theirs: that could take far longer than they did.
TEST(HttpServer, QuickAnswerIsNotHeldBehindALargerRequest) {
  // gate_entered and gate_open hold the worker while the other two requests arrive; quick_received
  // is set once the quick answer has been read and lets /large see which came first.
  std::promise<void> gate_entered, gate_open, quick_received;
  auto open = gate_open.get_future().share();
  auto received = quick_received.get_future().share();
  Server server([&](const Request& r) {
    if (r.path == "/gate") {
      gate_entered.set_value();
      open.wait();
      return Response{200, "", "gate"};
    }
    if (r.path == "/quick") return Response{200, "", "quick"};
    // Computed while the quick answer is still held, this waits in vain.
    const bool after = received.wait_for(10s) == std::future_status::ready;
    return Response{200, "", after ? "after the quick answer" : "during the quick answer"};
  });
  Client busy(server.port()), quick(server.port()), large(server.port());
  busy.send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
  gate_entered.get_future().wait();
  // Both wait, ready, while the worker is held at the gate.
  quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  // The 200 characters in the target make this request larger than the quick one, which is what
  // must end the hold.
  large.send("GET /large?text=" + std::string(200, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n");
  // Gives both requests time to reach the server's sockets before the worker is released.
  std::this_thread::sleep_for(50ms);
  gate_open.set_value();
  EXPECT_EQ(busy.read().body(), "gate");
  EXPECT_EQ(quick.read().body(), "quick");
  // Set only after the quick answer was read. Had it been held during the computation of /large,
  // that computation would wait its full 10 s and report "during".
  quick_received.set_value();
  EXPECT_EQ(large.read().body(), "after the quick answer");
}

// The worker polls a little after each answer, but an idle server sleeps.
TEST(HttpServer, IdleServerDoesNotSpin) {
  Recorder recorder;
  Server server(recorder.app());
  Client client(server.port());
  client.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.read().body(), "path=/a");
  // CPU time of the whole process, not wall time. The test thread sleeps during the measurement
  // and adds next to nothing, so what is counted is mainly the server.
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  // A worker that never stops polling would use the whole half second.
  EXPECT_LT(cpu() - before, 200ms);
}

// A client that does not read its answer holds the others back only briefly.
TEST(HttpServer, ClientNotReadingDoesNotStallOthers) {
  // 16 MiB, meant to be more than the socket buffers take, so that the write stays unfinished
  // while stuck never reads.
  const std::string big(16 << 20, 'x');
  Server server([&](const Request& r) { return Response{200, "", r.path == "/big" ? big : "small"}; });
  Client stuck(server.port());
  stuck.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  Client other(server.port());
  const auto t0 = std::chrono::steady_clock::now();
  // Each round waits for its answer, so a delay caused by the stuck client would add up over the
  // three.
  for (int i = 0; i < 3; ++i) {
    other.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(other.read().body(), "small");
  }
  // Far below the write timeout that would end the stuck answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(HttpServer, ImmediateStopReturnsZero) {
  Recorder recorder;
  Server server(recorder.app());
  Client idle(server.port());
  // An open, silent connection must not keep an immediate stop from finishing.
  EXPECT_EQ(server.stop(SIGQUIT), 0);
}

TEST(HttpServer, BindFailuresReportTheError) {
  asio::io_context io;
  // Keeps its port bound for the whole test, which makes the first case fail with the address in
  // use. The other two fail on the host, whatever the port.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  const struct {
    std::string host;
    std::string says;
  } cases[] = {
      {"127.0.0.1", "Error: Address already in use"},
      {"bad host!", "Error: "},                                 // refused by the resolver without a lookup
      {"192.0.2.1", "Error: Cannot assign requested address"},  // not an address of this machine
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.host = c.host;
    options.port = port;
    testing::internal::CaptureStderr();
    // Called directly on the test thread: with a bind failure serve() returns at once and needs no
    // signal.
    const int status = serve(options, [] { return Application([](const Request&) { return Response{}; }); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.host;
    EXPECT_TRUE(err.starts_with(c.says)) << err;
  }
}

TEST(HttpServer, ReusePortSharesThePortOnlyWithServersThatAskForIt) {
  const auto port = free_port();
  const auto start = [port](std::string name, bool reuse) {
    ServerOptions options;
    options.port = port;
    options.reuse_port = reuse;
    return std::async(std::launch::async, [options, name] {
      return serve(options, [name] {
        return Application([name](const Request&) { return Response{200, "text/plain", name}; });
      });
    });
  };
  // Which server a fresh connection reaches; empty while none listens.
  const auto ask = [port]() -> std::string {
    try {
      Client client(port);
      client.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      return client.read().body();
    } catch (const std::exception&) {
      return "";
    }
  };

  // EXPECT, not ASSERT, from here: the futures wait for their serve() to end, which the
  // signal at the end brings.
  auto a = start("a", true);
  for (int i = 0; i < 2000 && ask().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ask(), "a");
  auto b = start("b", true);
  // b listens once a connection reaches it; until then they all reach a.
  bool b_seen = false;
  for (int i = 0; i < 2000 && !b_seen && b.wait_for(0s) != std::future_status::ready; ++i) {
    b_seen = ask() == "b";
    if (!b_seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(b_seen);
  // The kernel spreads new connections over both: all 50 on one would be a 2^-49 chance.
  std::map<std::string, int> answered;
  for (int i = 0; i < 50; ++i) ++answered[ask()];
  EXPECT_EQ(answered.size(), 2u);
  EXPECT_GT(answered["a"], 0);
  EXPECT_GT(answered["b"], 0);

  // A server that did not ask for the port to be shared does not join them.
  testing::internal::CaptureStderr();
  auto lone = start("lone", false);
  EXPECT_EQ(lone.wait_for(60s), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Error: Address already in use")) << err;

  // One signal stops every serve() of the process.
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  EXPECT_EQ(lone.get(), 1);
}

TEST(HttpServer, ListensOnEveryResolvedAddress) {
  {
    Recorder recorder;
    Server v6(recorder.app(), 1'000'000, "::1");
    Client client(v6.port(), "::1");
    client.send("GET /v6 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 200u);
    // IPv6 peers are written in brackets, so the colon before the port stays distinguishable from
    // those in the address.
    EXPECT_TRUE(recorder.seen.at(0).peer.starts_with("[::1]:")) << recorder.seen.at(0).peer;
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve("localhost", "0", ec);
  bool v4 = false, v6 = false;
  // The conditional picks which of the two flags to set, one for each address family.
  for (const auto& r : results) (r.endpoint().address().is_v4() ? v4 : v6) = true;
  if (!v4 || !v6) GTEST_SKIP() << "localhost does not resolve to both IPv4 and IPv6 here";
  Recorder recorder;
  Server server(recorder.app(), 1'000'000, "localhost");
  // One server has to answer on both addresses; binding just the first resolved one would fail in
  // the second round.
  for (const char* address : {"127.0.0.1", "::1"}) {
    Client client(server.port(), address);
    client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 200u) << address;
  }
}

TEST(HttpServer, SidePortAnswersWhileTheWorkerComputes) {
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::size_t> counts;
  ServerOptions options;
  options.side = SideListener{free_port(), [](const Request& r) {
                                return Response{200, "text/plain", "side " + r.path, {{"X-Side", "yes"}}};
                              }};
  // Runs on the worker thread, while the test thread reads counts at the end, hence the mutex.
  options.connections_changed = [&](std::size_t n) {
    std::lock_guard lock(mutex);
    counts.push_back(n);
  };
  const auto side_port = options.side->port;
  Server server(Application([&](const Request&) {
                  started.set_value();
                  released.wait();
                  return Response{401, "application/json", "{}", {{"WWW-Authenticate", "Bearer"}}};
                }),
                options);
  Client busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  started.get_future().wait();

  // The worker is blocked in released.wait() at this point, so an answer can only come from the
  // side thread.
  Client side(side_port);
  side.send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto res = side.read();
  EXPECT_EQ(res.body(), "side /metrics");
  EXPECT_EQ(res["X-Side"], "yes");
  release.set_value();
  const auto slow = busy.read();
  EXPECT_EQ(slow.result_int(), 401u);
  EXPECT_EQ(slow[beast::http::field::www_authenticate], "Bearer");
  // Stops the server before counts is examined, so no further change can come in.
  EXPECT_EQ(server.stop(SIGINT), 0);
  // The start-up probe, then the busy client; side connections are not counted.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(counts.empty());
  // The probe's close may go unnoticed until after busy has connected, which gives 2 at most. Were
  // the side connection counted too, 3 would be possible.
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 2u);
}

TEST(HttpServer, SidePortBindFailureNamesThePort) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ServerOptions options;
  // The main port is free, so the failure must come from the side port, and the message has to say
  // so.
  options.port = free_port();
  options.side = SideListener{taken.local_endpoint().port(), [](const Request&) { return Response{}; }};
  testing::internal::CaptureStderr();
  const int status = serve(options, [] { return Application([](const Request&) { return Response{}; }); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("Error: cannot listen on port " + std::to_string(options.side->port))) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

// A service whose single path is slow on /slow (so requests gather behind it)
// and whose batch path records how many requests it was handed.
struct Gathering {
  // Guards batches, which the worker appends to and the tests read.
  std::mutex mutex;
  std::vector<std::size_t> batches;
  std::size_t take = 64;  // how many of a batch it answers
  Service service() {
    Service out([](const Request& r) {
      // Long enough for a test to send several requests while the worker is occupied; all other
      // paths answer at once.
      if (r.path == "/slow") std::this_thread::sleep_for(300ms);
      return Response{200, "text/plain", "alone " + r.body};
    });
    out.batch = [this](const std::vector<const Request*>& requests) {
      std::lock_guard lock(mutex);
      batches.push_back(requests.size());
      // The entries start empty, and an empty entry leaves its request waiting. With 4 requests
      // and take = 3, the entries 0 to 2 are filled and the last request keeps its place.
      std::vector<std::optional<Response>> answers(requests.size());
      for (std::size_t i = 0; i < requests.size() && i < take; ++i) {
        answers[i] = Response{200, "text/plain",
                              "batch of " + std::to_string(requests.size()) + " " + requests[i]->body};
      }
      return answers;
    };
    return out;
  }
};

// Builds a complete POST with the Content-Length taken from the body, which the Batching tests use
// to tell their requests apart.
std::string post_text(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(Batching, RequestsWaitingForTheSameRouteAreHandedOverTogether) {
  Gathering gathering;
  gathering.take = 3;  // the fourth keeps its place and is answered next
  Server server(gathering.service(), ServerOptions{});
  Client slow(server.port());
  slow.send(post_text("/slow", "s"));
  std::this_thread::sleep_for(50ms);  // the worker is busy now
  std::vector<std::unique_ptr<Client>> clients;
  // All four are sent while /slow still sleeps, so the worker finds them together when it returns.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(post_text("/x", std::to_string(i)));
  }
  EXPECT_EQ(slow.read().body(), "alone s");
  std::vector<std::string> bodies;
  for (auto& c : clients) bodies.push_back(c->read().body());
  // The first three come from one batch of 4. The fourth is then the only one waiting, so it takes
  // the single path and reads "alone 3".
  EXPECT_EQ(bodies, (std::vector<std::string>{"batch of 4 0", "batch of 4 1", "batch of 4 2", "alone 3"}));
  std::lock_guard lock(gathering.mutex);
  EXPECT_EQ(gathering.batches, std::vector<std::size_t>{4});

  // A lone request goes straight through, never through the batch path.
  Client lone(server.port());
  lone.send(post_text("/x", "9"));
  // The single path does not take gathering.mutex, so this request completes while the test still
  // holds the lock.
  EXPECT_EQ(lone.read().body(), "alone 9");
  EXPECT_EQ(gathering.batches.size(), 1u);
}

// Two clients that send again as soon as they are answered: after a run that
// answered one of them, the worker waits for it (an eighth of the run at most)
// and the two share the next run, instead of taking turns alone for ever. A
// route that never shares waits for nobody.
TEST(Batching, ClientsARunAnsweredShareTheNextRun) {
  const auto shared_runs = [](bool shares) {
    std::mutex mutex;
    std::vector<std::size_t> runs;
    Service service([&](const Request&) {
      std::this_thread::sleep_for(16ms);
      std::lock_guard lock(mutex);
      runs.push_back(1);
      return Response{200, "text/plain", "alone"};
    });
    service.batch = [&](const std::vector<const Request*>& requests) {
      std::this_thread::sleep_for(16ms);
      std::lock_guard lock(mutex);
      runs.push_back(requests.size());
      return std::vector<std::optional<Response>>(requests.size(), Response{200, "text/plain", "shared"});
    };
    service.shares = [shares](const Request&) { return shares; };
    Server server(service, ServerOptions{});
    const auto client = [&] {
      Client c(server.port());
      for (int i = 0; i < 12; ++i) {
        c.send(post_text("/x", "a"));
        EXPECT_EQ(c.read().result_int(), 200);
      }
    };
    std::thread a(client);
    std::thread b(client);
    a.join();
    b.join();
    std::lock_guard lock(mutex);
    return std::count(runs.begin(), runs.end(), 2u);
  };
  const auto waiting = shared_runs(true);
  const auto never = shared_runs(false);
  EXPECT_GE(waiting, 8) << never;  // 12 when every run after the first is shared
  EXPECT_LT(never, waiting);
}

TEST(Batching, BeyondTheQueueLimitRequestsAreRefusedAndKeepTheirConnection) {
  Gathering gathering;
  Service service = gathering.service();
  // Refusals never reach the application, but are told to it (to be counted and logged).
  std::vector<unsigned> told;
  std::mutex told_mutex;
  service.refused = [&](const Request& request, const Response& response) {
    std::lock_guard lock(told_mutex);
    EXPECT_EQ(request.path, "/x");
    told.push_back(response.status);
  };
  ServerOptions options;
  options.max_waiting = 2;
  std::vector<std::size_t> depths;
  std::mutex depths_mutex;
  options.waiting_changed = [&](std::size_t n) {
    std::lock_guard lock(depths_mutex);
    depths.push_back(n);
  };
  Server server(service, options);
  Client slow(server.port());
  slow.send(post_text("/slow", "s"));
  std::this_thread::sleep_for(50ms);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(post_text("/x", std::to_string(i)));
    std::this_thread::sleep_for(5ms);  // arrival order
  }
  slow.read();
  int refused = 0;
  int answered = 0;
  for (auto& c : clients) {
    const auto res = c->read();
    if (res.result_int() == 503) {
      ++refused;
      EXPECT_EQ(res[beast::http::field::retry_after], "1");
      EXPECT_EQ(res[beast::http::field::content_type], "application/json");
      EXPECT_NE(res.body().find("\"error\":"), std::string::npos);
      EXPECT_TRUE(res.keep_alive());
      // The same connection is served once there is room.
      c->send(post_text("/x", "again"));
      EXPECT_EQ(c->read().result_int(), 200);
    } else {
      EXPECT_EQ(res.result_int(), 200);
      ++answered;
    }
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(answered, 2);
  {
    std::lock_guard lock(told_mutex);
    EXPECT_EQ(told, (std::vector<unsigned>{503, 503}));
  }
  std::lock_guard lock(depths_mutex);
  EXPECT_NE(std::find(depths.begin(), depths.end(), 2u), depths.end());
  EXPECT_EQ(depths.back(), 0u);
}

}  // namespace
}  // namespace tavrin::http
