#pragma once
// HTTP for the Hugging Face Hub client: redirects are followed one hop at a time
// so that the access token goes to the Hub's own address only, never to the
// storage hosts that large files redirect to.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tavrin::hub {

struct Response {
  long status = 0;                             // 0: no HTTP answer (see error)
  std::map<std::string, std::string> headers;  // of the last answer, names lower-cased
  std::string body;                            // text requests only
  std::string url;                             // the address that answered last
  std::string error;                           // the transfer library's words when the transfer failed
  bool cut = false;                            // the answer began but did not arrive whole
  bool write_failed = false;                   // the local file refused the bytes
  std::string header(const std::string& name) const;
};

// scheme://host:port of an address, lower-cased, with the default port filled in;
// empty when it is no http(s) address.
std::string origin_of(const std::string& url);
// `location` (absolute or relative) read against `base`; empty when unusable.
std::string resolve_url(const std::string& base, const std::string& location);
// Percent-encodes all but unreserved characters; '/' too unless `keep_slash`.
std::string quote(const std::string& text, bool keep_slash);

// Where a file's bytes go: appended to `file` (already at `offset` bytes) as they
// arrive. A server that ignores the range starts the file over (`restart`).
struct Sink {
  std::FILE* file = nullptr;
  std::uint64_t offset = 0;
  std::function<void()> restart;                                         // truncate the file, forget what it held
  std::function<void(const char*, std::size_t)> bytes;                   // each block after it is written
  std::function<void(std::uint64_t now, std::uint64_t total)> progress;  // whole-file counts
};

class Client {
 public:
  Client(std::string endpoint, std::optional<std::string> token);

  // GET of a small text answer (at most `limit` bytes), redirects followed.
  Response get_text(const std::string& url, std::size_t limit) const;
  // HEAD of an address. Redirects within the Hub's origin (a renamed repository)
  // are followed; one to another host is not: its answer carries the Hub's
  // headers and the storage address in "location".
  Response head(const std::string& url) const;
  // GET into `sink`, from sink.offset on, redirects followed.
  Response download(const std::string& url, Sink& sink) const;

  // Whether requests to `url` carry the token: only on the Hub's own origin.
  bool sends_token_to(const std::string& url) const;

 private:
  enum class Mode { Text, Head, File };
  Response hop(const std::string& url, Mode mode, std::size_t limit, Sink* sink) const;
  Response follow(const std::string& url, Mode mode, std::size_t limit, Sink* sink) const;

  std::string endpoint_origin_;
  std::optional<std::string> token_;
};

}  // namespace tavrin::hub
