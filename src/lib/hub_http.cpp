/*
 * Runs HTTP requests over libcurl, one fresh easy handle for each address visited. The public
 * requests all enter `follow`, which calls `hop` for a single address and works out the next one
 * itself, so request headers are chosen anew on every hop. Inside a hop, a `Transfer` on the stack
 * is what the libcurl callbacks share: headers are gathered first, the first body block fixes
 * where the body goes, and later blocks and progress reports obey that choice. Afterwards `hop`
 * turns libcurl's result and the flags left in `Transfer` into the error fields of the `Response`.
 * The caller's `Sink` lives across hops, and its offset sets the range asked for.
 */
#include "src/lib/hub_http.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/lib/curl_handles.h"
#include "src/lib/repository.h"

namespace tavrin::hub {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr int kMaxRedirects = 10;
constexpr std::size_t kErrorBodyLimit = 4096;
constexpr const char* kProtocols = "http,https";

using CurlHandle = curl::Easy;
using UrlHandle = curl::Url;
using HeaderList = curl::List;

CurlHandle make_curl() { return curl::make_easy(); }

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Header values reach this with the line ending still on: " 12\r\n" becomes "12", and a value of
// blanks only becomes empty.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  // A part the address does not have counts as a failure here, so callers see nullopt both for a
  // missing part and for an error.
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const curl::Text owned(raw);
  return std::string(owned.get());
}

// What one transfer gathers as it runs.
struct Transfer {
  CURL* handle = nullptr;
  Response* response = nullptr;
  std::size_t limit = 0;
  // Null for text and HEAD requests even when the caller passed one; the callbacks tell file
  // requests apart by this pointer.
  Sink* sink = nullptr;
  bool decided = false;    // the first body block has chosen where the body goes
  bool keep_body = false;  // into the sink (file) or response->body (text)
  bool too_large = false;
  // Set both for a short write and for a range that does not match; `hop` tells the two apart by
  // `keep_body`, which is still false in the second case.
  bool write_failed = false;
  bool got_bytes = false;
  std::uint64_t offset = 0;  // bytes the file held when this answer began
  std::uint64_t total = 0;   // whole-file size when known
};

// Called by libcurl with one header line at a time, line ending included. "Content-Length: 12" is
// stored as "content-length" with "12"; a repeated name keeps its last value, and the blank line
// that ends the headers has no colon and is skipped. Returning anything but the full size would
// abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new answer (after 100 Continue, say)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return bytes;
}

long status_now(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The start of "bytes START-END/TOTAL"; nullopt when it cannot be read.
std::optional<std::uint64_t> range_start(const std::string& content_range, std::uint64_t& total) {
  std::uint64_t start = 0, end = 0;
  // "bytes 100-199/200" fills all three numbers and gives 100 with a total of 200. An unknown
  // total, written "*", matches only two, so the answer counts as unreadable and `decide` rejects
  // it.
  if (std::sscanf(content_range.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &start, &end, &total) == 3)
    return start;
  return std::nullopt;
}

// Runs once per hop, at the first body block, when the status and headers of the final answer are
// already in. For a file request only 200 and 206 set `keep_body`; the body of any other status
// goes to `response->body` and never touches the file.
void decide(Transfer& t) {
  t.decided = true;
  const long status = status_now(t.handle);
  if (t.sink == nullptr) {
    t.keep_body = true;  // text: error pages are kept too, for their message
    return;
  }
  // A 200 carries the whole file, so what an earlier attempt left must be dropped before the first
  // block is appended, or the new bytes would follow the old ones.
  if (status == 200) {
    if (t.sink->offset > 0 && t.sink->restart) t.sink->restart();  // the range was ignored
    t.sink->offset = 0;
    t.keep_body = true;
  } else if (status == 206) {
    std::uint64_t total = 0;
    const auto start = range_start(t.response->header("content-range"), total);
    // With 100 bytes held, "bytes 100-199/200" is accepted, while "bytes 0-199/200" would append
    // bytes the file already has.
    if (!start || *start != t.sink->offset) {
      // Not the bytes asked for: start the file over on the next attempt.
      if (t.sink->restart) t.sink->restart();
      t.sink->offset = 0;
      t.write_failed = true;
      return;
    }
    t.total = total;
    t.keep_body = true;
  }
  t.offset = t.sink->offset;
  // Content-Length counts only the bytes of this answer, so the offset is added: 100 held and 50
  // to come make 150. libcurl gives -1 when the length is unknown, and the total then stays 0.
  if (t.keep_body && t.total == 0) {
    curl_off_t length = -1;
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t.total = t.offset + static_cast<std::uint64_t>(length);
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t->decided) decide(*t);
  // `decide` may have just refused the range. Returning fewer bytes than were offered makes
  // libcurl stop the transfer with a write error.
  if (t->write_failed) return 0;
  if (t->sink != nullptr && t->keep_body) {
    if (std::fwrite(data, 1, bytes, t->sink->file) != bytes) {
      t->write_failed = true;
      return 0;
    }
    t->got_bytes = true;
    // Called only once stdio has taken the whole block, so the observer never sees bytes that the
    // write refused.
    if (t->sink->bytes) t->sink->bytes(data, bytes);
    return bytes;
  }
  // Text answers, and error pages of file requests (kept short, for the message).
  const std::size_t limit = t->sink != nullptr ? kErrorBodyLimit : t->limit;
  // Blocks are taken whole or not at all. With 4000 bytes held and a limit of 4096, a block of 200
  // is dropped from an error page but reported as taken, so that the transfer goes on; in a text
  // request it ends the transfer.
  if (t->response->body.size() + bytes > limit) {
    if (t->sink != nullptr) return bytes;  // the start of an error page is enough
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, bytes);
  return bytes;
}

// libcurl's count covers this answer only, so a resumed file with 100 bytes held and 50 received
// reports 150. Nothing is reported until `decide` has accepted the body. A nonzero return would
// abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink != nullptr && t->keep_body && t->sink->progress) {
    t->sink->progress(t->offset + static_cast<std::uint64_t>(now), t->total);
  }
  return 0;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Names are stored in lower case, so `name` must be lower case too. A missing header and an empty
// one look the same to the caller.
std::string Response::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string origin_of(const std::string& url) {
  const UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  const auto host = url_part(handle.get(), CURLUPART_HOST);
  const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  const std::string s = lower(*scheme);
  if (s != "http" && s != "https") return {};
  return s + "://" + lower(*host) + ":" + *port;
}

std::string resolve_url(const std::string& base, const std::string& location) {
  const UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  // Setting an address on a handle that already holds one makes libcurl resolve it against the
  // first, so the base has to go in before the location.
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
  const auto url = url_part(handle.get(), CURLUPART_URL);
  if (!url || origin_of(*url).empty()) return {};
  return *url;
}

std::string quote(const std::string& text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15. Each byte is encoded by
    // itself: a space becomes %20, and the byte 0xC3 becomes %C3.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

Client::Client(std::string endpoint, std::optional<std::string> token)
    : endpoint_origin_(origin_of(endpoint)), token_(std::move(token)) {}

bool Client::sends_token_to(const std::string& url) const {
  // An address that cannot be parsed has an empty origin; without the check for empty, a bad
  // endpoint would match every bad address.
  return token_.has_value() && !endpoint_origin_.empty() && origin_of(url) == endpoint_origin_;
}

Response Client::hop(const std::string& url, Mode mode, std::size_t limit, Sink* sink) const {
  Response response;
  response.url = url;
  CurlHandle curl = make_curl();
  if (!curl) {
    response.error = "the transfer library could not be set up";
    return response;
  }
  CURL* h = curl.get();
  Transfer t;
  t.handle = h;
  t.response = &response;
  t.limit = limit;
  t.sink = mode == Mode::File ? sink : nullptr;

  HeaderList headers;
  const auto add_header = [&](const std::string& line) {
    // Appending to a list that is not empty returns the same head, so the old pointer is released
    // before the reset; otherwise the reset would free the list it is about to own. On failure the
    // old list stays owned and unchanged.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  // Sizes and checksums are of the stored bytes: no transfer encoding.
  add_header("Accept-Encoding: identity");
  if (sends_token_to(url)) add_header("Authorization: Bearer " + *token_);
  if (sink != nullptr && mode == Mode::File && sink->offset > 0) {
    add_header(fmt::format("Range: bytes={}-", sink->offset));
  }

  char error_text[CURL_ERROR_SIZE] = {};
  const long stall = stall_seconds();
  // `&=` still evaluates its right side after a failure, and the sum is checked once before the
  // transfer, so no request goes out with a setting such as certificate checking refused. libcurl
  // keeps pointers to `headers`, `t` and `error_text`, which must therefore live until the
  // transfer ends.
  bool ok = true;
  ok &= curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  ok &= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(kConnectTimeoutSeconds, stall)) == CURLE_OK;
  // Fewer than one byte a second for `stall` seconds ends the transfer with
  // CURLE_OPERATION_TIMEDOUT. No limit on the whole duration is set, so a large file may take as
  // long as it keeps moving.
  ok &= curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (mode == Mode::Head) ok &= curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  if (mode == Mode::File) {
    ok &= curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  }
  if (!ok) {
    response.error = "the transfer library refused a setting";
    return response;
  }
  const CURLcode result = curl_easy_perform(h);
  response.status = status_now(h);
  if (result != CURLE_OK) {
    // When a callback stops the transfer, libcurl knows only that writing failed, so the flags are
    // read first and its own words are used last.
    if (t.too_large) {
      response.error = fmt::format("the answer is larger than {} bytes", limit);
    } else if (t.write_failed && t.sink != nullptr && !t.keep_body) {
      response.error = "the server answered another range than the one asked for";
      // `decide` has already put the offset back to 0, so another attempt with this sink sends no
      // Range header.
      response.cut = true;
    } else if (t.write_failed) {
      response.error = "the file could not be written";
      response.write_failed = true;
    } else {
      response.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
      if (result == CURLE_OPERATION_TIMEDOUT) {
        response.error += fmt::format(" (nothing arrived for {} seconds: TAVRIN_STALL_SECONDS)", stall);
      }
      response.cut = t.got_bytes || result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                     result == CURLE_OPERATION_TIMEDOUT;
    }
    // No status line arrived although the transfer was tried; the setup failures above return with
    // 0 instead.
    if (response.status == 0) response.status = -1;
  }
  return response;
}

Response Client::follow(const std::string& url, Mode mode, std::size_t limit, Sink* sink) const {
  std::string current = url;
  // Ten redirects are allowed, so at most eleven requests are made. Each hop has a new `Response`,
  // and the body of a redirect is dropped with it.
  for (int hops = 0; hops <= kMaxRedirects; ++hops) {
    Response r = hop(current, mode, limit, sink);
    if (!r.error.empty() || !is_redirect(r.status)) return r;
    const std::string next = resolve_url(current, r.header("location"));
    if (next.empty()) {
      r.error = "the server redirected to an address that is not http or https";
      return r;
    }
    // The redirect itself is returned, so the headers stay those of the current origin and the
    // next address remains in "location".
    if (mode == Mode::Head && origin_of(next) != origin_of(current)) return r;
    current = next;
  }
  Response r;
  r.url = current;
  r.error = fmt::format("more than {} redirects", kMaxRedirects);
  return r;
}

Response Client::get_text(const std::string& url, std::size_t limit) const {
  return follow(url, Mode::Text, limit, nullptr);
}

Response Client::head(const std::string& url) const { return follow(url, Mode::Head, 0, nullptr); }

Response Client::download(const std::string& url, Sink& sink) const { return follow(url, Mode::File, 0, &sink); }

}  // namespace tavrin::hub
