#pragma once
// The one HTTP client (libcurl), blocking, for every hosted service the program
// calls. It never follows a redirect, speaks http and https only, never raises
// signals, refuses control characters in header values before anything is
// sent, and never logs a header or a body.
//
// Failures carry short canonical cause texts that the sync status mapping
// classifies by substring: "dns error: …", "error trying to connect: connection
// refused", "error trying to connect: connect timeout", "operation timed out",
// "connection reset by peer", …

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::support::http {

struct Header {
  std::string name;
  std::string value;
};

struct Timeouts {
  // Name resolution, TCP connect and TLS handshake.
  std::chrono::milliseconds connect{8'000};
  // From sending the request until the reply's status and headers are in.
  std::chrono::milliseconds response{45'000};
  // Reading the body, counted afresh once the headers are in.
  std::chrono::milliseconds body{45'000};
};

inline constexpr std::size_t kDefaultMaxBodyBytes = 16u * 1024 * 1024;
// What a streamed request keeps of a reply outside 2xx: the text of an error.
inline constexpr std::size_t kMaxStreamedErrorBodyBytes = 64u * 1024;

// Pulls the next bytes of a reply body as they arrive: up to out.size(), 0
// once the body has ended; fails as the transfer does (time-out, size cap,
// broken connection).
using BodySource = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  Timeouts timeouts;
  // A reply body above this many bytes is not read (Response::body_error).
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, the body is handed over piece by piece instead of being kept in
  // Response::body (large downloads); false stops the transfer. The cap holds.
  std::function<bool(std::string_view piece)> body_sink;
  // When set, a 2xx reply's body is read by this as it arrives, a piece at a
  // time, and never kept whole; the transfer ends when it returns, read to
  // its end or not, and its failure is Response::body_error. The cap holds.
  // A reply outside 2xx keeps at most kMaxStreamedErrorBodyBytes in `body`.
  std::function<Status(const BodySource& body)> body_reader;
  // Ends a transfer that stays below this many bytes a second for `window`,
  // for downloads whose whole length no fixed time-out fits.
  struct LowSpeed {
    long bytes_per_second = 0;
    std::chrono::seconds window{0};
  };
  std::optional<LowSpeed> low_speed;
};

struct Response {
  int status = 0;
  // The final reply's headers, names lower-cased, in arrival order.
  std::vector<Header> headers;
  std::string body;
  // Set when the status arrived but the body did not arrive whole (time-out,
  // size cap, broken connection); `body` then holds what was read.
  std::optional<Error> body_error;

  [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (compared ASCII case-blind).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A client for a series of calls made one after the other, from one thread
// at a time; it keeps connections open between them. Movable, not copyable.
class Client {
 public:
  static Result<Client> create();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends one request and waits for its reply. Fails only when no status
  // arrived (bad URL or header, connection or TLS failure, time-out before the
  // status); every status, 3xx and 5xx included, is an answer.
  Result<Response> send(const Request& request);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a client of its own.
Result<Response> send(const Request& request);

// "401 Unauthorized", "503 Service Unavailable"; "599 <unknown status code>"
// for a code without a standard reason phrase.
std::string status_text(int code);
// The kind of a failure that is this status: unavailable for 429, 500, 502,
// 503 and 504 (worth a later retry), other for the rest.
ErrorKind status_error_kind(int code);

// libcurl's process-wide set-up. Call once from main before any thread starts.
Status global_init();

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // as written, without the brackets of an IPv6 literal
};
// Parses an absolute URL; fails with "invalid URL: …".
Result<UrlParts> parse_url(std::string_view url);
// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(std::string_view host);
// The transport rule for a service URL: https, or plain http only to this
// machine (a loopback host). Any other scheme is refused.
bool is_https_or_loopback_http(const UrlParts& parts);

}  // namespace quenvale::support::http
