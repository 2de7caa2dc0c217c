/*
 * Sends HTTP requests through libcurl and returns the status, headers and body, or an error sorted
 * by kind. Client::send checks the request, resets its reused handle, sets the options and lets
 * TransferDriver run the transfer, while the callbacks on_header and on_body fill the Transfer
 * they share with the driver. Body bytes go to the response's string, to a sink, or to a reader
 * that pulls them piece by piece. A transfer that fails before the headers are complete fails the
 * call; a later failure is returned inside the response. Smaller helpers split URLs, word status
 * codes and recognise loopback hosts.
 */
#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "support/env.hpp"

namespace quenvale::support::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Changes ASCII letters only and ignores the locale, unlike std::tolower.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Line breaks are cut only at the end, where a header line from libcurl carries its own.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, for header names and methods.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a zero byte would pass as a token
    // character without the second test.
    if (!ok || c == 0) return false;
  }
  return true;
}

// Codes 0 to 8, 10 to 31 and 127; a tab is allowed.
bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings that libcurl allocates must go back through curl_free.
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure the list keeps its earlier entries and still owns them.
Status append_header(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return make_error("out of memory building the request headers");
  (void)list.release();
  // The old pointer is released first: appending to a non-empty list returns the same head, and
  // reset would free the very list it is about to hold.
  list.reset(next);
  return {};
}

// What a transfer collected through libcurl's callbacks.
struct Transfer {
  std::size_t max_body_bytes = 0;
  int status = 0;
  bool headers_done = false;
  SteadyClock::time_point headers_at{};
  std::vector<Header> headers;
  std::string body;
  // Counts accepted bytes wherever they go, so the cap also holds for streamed and sunk bodies
  // that are never stored in body.
  std::size_t received = 0;
  bool body_too_large = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_refused = false;
  // A streamed reply: the piece not yet pulled; libcurl is paused while one waits.
  bool streaming = false;
  std::string pending;
  // Bytes of pending before this position have been pulled; when it equals the size, no piece
  // waits.
  std::size_t pending_pos = 0;
  // Set by on_body when it turns a piece away, cleared by TransferDriver::pull just before it
  // resumes.
  bool paused = false;

  // Only a 2xx reply reaches the reader. Any other status falls through to the sink or to body, so
  // an error text can still be collected, under the smaller cap of body_cap.
  [[nodiscard]] bool streams_body() const { return streaming && status >= 200 && status <= 299; }
  [[nodiscard]] std::size_t body_cap() const {
    return streaming && !streams_body() ? std::min(max_body_bytes, kMaxStreamedErrorBodyBytes) : max_body_bytes;
  }
};

// libcurl calls this once for each header line. Returning anything other than n would abort the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply (1xx) is followed by another one.
    t->headers.clear();
    t->headers_done = false;
    const auto space = line.find(' ');
    t->status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = t->status * 10 + (line[i] - '0');
        // Stops a long run of digits before it can overflow the int. For "HTTP/1.1 200 OK" the
        // value goes 2, 20, 200 and the space ends the loop.
        if (t->status > 999) break;
      }
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // A blank line after a 1xx status ends only the interim reply, so the response clock keeps
    // running: 100 leaves headers_done false, 200 sets it. A status line without a readable number
    // leaves 0 and counts as final.
    if (t->status >= 200 || t->status < 100) {
      t->headers_done = true;
      t->headers_at = SteadyClock::now();
    }
    return n;
  }
  const auto colon = line.find(':');
  // Splits at the first colon, so "Host: a:80" gives "host" and "a:80". Lines without a name are
  // dropped.
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.push_back({lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Starts the body clock here if bytes arrive before on_header has marked the headers complete.
  if (!t->headers_done) {
    t->headers_done = true;
    t->headers_at = SteadyClock::now();
  }
  // The piece comes again once the reader has taken the one before.
  if (t->streams_body() && t->pending_pos < t->pending.size()) {
    t->paused = true;
    // libcurl keeps the refused piece and delivers it again after the resume. This return must
    // therefore come before received is raised, or the piece would count twice.
    return CURL_WRITEFUNC_PAUSE;
  }
  // A piece that would cross the cap is dropped whole. With a cap of 10 and 8 bytes received, 2
  // more pass and 3 more end the transfer.
  if (t->received + n > t->body_cap()) {
    t->body_too_large = true;
    return 0;  // CURLE_WRITE_ERROR ends the transfer
  }
  t->received += n;
  if (t->streams_body()) {
    // Overwriting loses nothing, since the pause above guarantees that the previous piece was
    // fully pulled.
    t->pending.assign(data, n);
    t->pending_pos = 0;
    return n;
  }
  // Client::send always sets the pointer, so it is the function being empty that sends the bytes
  // to body instead.
  if (t->sink != nullptr && *t->sink) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

// The buffer holds the more specific text, but it stays empty when libcurl had nothing to add.
std::string detail_of(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

// The canonical cause of a failed transfer: its text, and unreachable where
// the service could not be reached (no name, no connection, no TLS session,
// a reset, no answer in time).
Error transfer_error(CURLcode code, long os_errno, const char* buffer, bool connected) {
  const auto unreachable = [](std::string text) { return make_error(std::move(text), ErrorKind::unreachable); };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return unreachable("dns error: failed to lookup address information: " + detail_of(code, buffer));
    case CURLE_OPERATION_TIMEDOUT:
      // The same libcurl code covers both time-outs; connected tells a stalled exchange from a
      // connection that never came up.
      return unreachable(connected ? "operation timed out" : "error trying to connect: connect timeout");
    case CURLE_COULDNT_CONNECT:
      switch (os_errno) {
        case ECONNREFUSED: return unreachable("error trying to connect: connection refused");
        case ENETUNREACH: return unreachable("error trying to connect: network unreachable");
        case EHOSTUNREACH: return unreachable("error trying to connect: host unreachable");
        case ETIMEDOUT: return unreachable("error trying to connect: connection timed out");
        default: return unreachable("error trying to connect: " + detail_of(code, buffer));
      }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return unreachable("error trying to connect: tls: " + detail_of(code, buffer));
    // A connection the host closed unanswered is as far from it as one refused.
    case CURLE_GOT_NOTHING: return unreachable("connection closed before message completed");
    // Not unreachable: the service had answered and part of the body had arrived.
    case CURLE_PARTIAL_FILE: return make_error("connection closed before the body was complete");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno == ECONNRESET) return unreachable("connection reset by peer");
      if (os_errno == EPIPE) return unreachable("connection closed before message completed");
      return make_error("connection error: " + detail_of(code, buffer));
    case CURLE_UNSUPPORTED_PROTOCOL: return make_error("URL scheme is not allowed");
    case CURLE_URL_MALFORMAT: return make_error("invalid URL: " + detail_of(code, buffer));
    default: return make_error("http error: " + detail_of(code, buffer));
  }
}

// Runs before any option is set. Header lines are later joined as name, colon and value, so a line
// break inside a value would start a header of its own; the control character test rules that out.
Status check_request(const Request& request) {
  if (!is_token(request.method)) return make_error("invalid HTTP method");
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return make_error("invalid HTTP header name");
    // The value is never shown: it may be a secret.
    if (has_control_character(h.value)) return make_error(fmt::format("invalid HTTP header value for `{}`", h.name));
  }
  // The scheme first, so "file:" or "ftp:" is named as such whatever else is wrong.
  const auto colon = request.url.find(':');
  if (colon != std::string::npos) {
    const std::string scheme = lower(std::string_view(request.url).substr(0, colon));
    // Anything before the first colon that is made of scheme characters is taken for a scheme, so
    // "localhost:8080" is refused with "URL scheme is not allowed" rather than as a malformed URL.
    const bool looks_like_scheme = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (looks_like_scheme && scheme != "http" && scheme != "https") return make_error("URL scheme is not allowed");
  }
  QV_TRY(UrlParts parts, parse_url(request.url));
  if (parts.scheme != "http" && parts.scheme != "https") return make_error("URL scheme is not allowed");
  return {};
}

// Loopback never goes through a proxy; the user's own exceptions still hold.
std::string no_proxy_list() {
  constexpr std::string_view loopback = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    // The lowercase name wins, and an empty value counts as unset, so the uppercase one is then
    // tried. A value "corp.test" becomes "corp.test," followed by the loopback list.
    if (const auto value = env_nonempty(name)) return fmt::format("{},{}", *value, loopback);
  }
  return std::string(loopback);
}

// The caller's headers as libcurl takes them, and blanks that keep
// libcurl's own additions out: "Expect: 100-continue" on large bodies and a
// form content type on every POST are neither the caller's.
Result<SlistPtr> header_list_for(const Request& request) {
  // Owns the partly built list, so an early return from a failed append frees it.
  SlistPtr list;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (equals_ascii_blind(h.name, "content-type")) has_content_type = true;
    QV_CHECK(append_header(list, h.name + ": " + h.value));
  }
  QV_CHECK(append_header(list, "Expect:"));
  if (!has_content_type) QV_CHECK(append_header(list, "Content-Type:"));
  return list;
}

// What the options point at; it outlives the transfer.
struct OptionTargets {
  curl_slist* headers;
  const std::string& no_proxy;
  char* error_buffer;
  Transfer* transfer;
};

// Every option of one call, on a handle just reset.
Status set_options(CURL* easy, const Request& request, const OptionTargets& to) {
  // POST, PUT and PATCH count as sending a body even when it is empty, so that a length of zero is
  // stated.
  const bool sends_body =
      !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  bool options_ok = true;
  // Remembers the first failure while the remaining options are still set; one test at the end
  // then covers them all.
  auto set = [&](CURLcode rc) { options_ok = options_ok && rc == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_NOPROXY, to.no_proxy.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count())));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, to.error_buffer));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, to.headers));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, to.transfer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, to.transfer));
  // A transfer that stays below the rate for the whole window ends with CURLE_OPERATION_TIMEDOUT,
  // which transfer_error reports as unreachable.
  if (request.low_speed) {
    set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second));
    set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->window.count())));
  }
  if (request.method == "GET" && !sends_body) {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else {
    // The explicit size lets a body contain zero bytes. POSTFIELDS keeps the pointer without
    // copying, so the request must stay alive and unchanged until the transfer ends.
    if (sends_body) {
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
    }
    // Replaces only the method word. POST needs none, because POSTFIELDS already makes libcurl
    // send one; a DELETE without a body gets nothing but this.
    if (request.method != "POST") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (!options_ok) return make_error("set up the HTTP request");
  return {};
}

// Drives one transfer on the client's transfer set to its end: the time-outs
// (until the connection is up only libcurl's connect time-out runs; the
// response clock then starts when the request goes out, the body's once the
// headers are in), a streamed body handed to its reader, and the failure.
class TransferDriver {
 public:
  TransferDriver(CURLM* multi, CURL* easy, const Timeouts& timeouts, Transfer& t, const char* error_buffer)
      : multi_(multi),
        easy_(easy),
        timeouts_(timeouts),
        t_(t),
        error_buffer_(error_buffer),
        started_(SteadyClock::now()),
        fallback_deadline_(started_ + timeouts.connect + timeouts.response) {}

  // The body's failure, if any; a failure of libcurl itself fails the call.
  Result<std::optional<Error>> run(const std::function<Status(const BodySource&)>& reader) {
    while (!finished_ && !timed_out_ && !body_streams()) QV_CHECK(step());
    // A reply that can stream goes to the reader even if the transfer has already finished or
    // timed out, so a held piece is not lost and pull reports the failure.
    if (!body_streams()) return failure();
    // Captures this driver, so the reader must not keep the source beyond its own call.
    const BodySource source = [this](std::span<std::uint8_t> out) { return pull(out); };
    // What the reader leaves unread ends with the transfer.
    if (auto read = reader(source); !read.ok()) return std::optional<Error>(std::move(read).error());
    return std::optional<Error>();
  }

 private:
  // The status alone is not enough: it is known from the first line, before the remaining headers
  // are in.
  [[nodiscard]] bool body_streams() const { return t_.headers_done && t_.streams_body(); }
  [[nodiscard]] bool piece_waits() const { return t_.pending_pos < t_.pending.size(); }

  // One round of libcurl's work and the wait for the next.
  Status step() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return make_error("http error: transfer failed");
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      // The set holds one handle only, so any finished transfer is this one. CURLE_OK is stored as
      // well, meaning the end without a failure.
      if (msg->msg == CURLMSG_DONE) finished_ = msg->data.result;
    }
    // Must come before the return below and before the deadline is chosen, because both failure
    // and the response clock depend on it.
    note_connected();
    if (finished_) return {};
    // A piece waiting for the reader: libcurl is paused and has nothing to wait for.
    if (body_streams() && piece_waits()) return {};
    const auto now = SteadyClock::now();
    // With time-outs of 10 s to connect, 30 s for the response and 60 s for the body, the deadline
    // is 40 s after the start at first, 32 s once a connection made at 2 s is noted, and 65 s if
    // the headers arrive at 5 s. The body's limit covers the whole body, including the time its
    // reader takes between pulls.
    const SteadyClock::time_point deadline =
        t_.headers_done ? t_.headers_at + timeouts_.body : response_deadline_.value_or(fallback_deadline_);
    // Tested after libcurl has worked, so a transfer that completes in this round is not reported
    // as timed out.
    if (now >= deadline) {
      timed_out_ = true;
      return {};
    }
    // The cast drops fractions, so 0.4 ms left would become a wait of zero and a busy loop; the
    // extra millisecond makes it 1.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    // Waits at most a second per round, which also keeps a long deadline within an int; the
    // caller's loop comes back for the rest.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(wait.count(), 1000));
    if (curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      return make_error("http error: waiting for the transfer failed");
    }
    return {};
  }

  void note_connected() {
    if (connected_) return;
    curl_off_t pretransfer = 0;
    // The value is in microseconds and stays zero until the connection, TLS included, is ready. At
    // 150000 the response clock starts 150 ms after started_.
    if (curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
      connected_ = true;
      response_deadline_ = started_ + std::chrono::microseconds(pretransfer) + timeouts_.response;
    }
  }

  // The next bytes of a streamed body: the piece held, else more of libcurl's work.
  Result<std::size_t> pull(std::span<std::uint8_t> out) {
    // A held piece is handed out before the state of the transfer is looked at, so bytes that
    // arrived ahead of a failure still reach the reader. Zero bytes mark the end of the body.
    while (!piece_waits()) {
      if (finished_ || timed_out_) {
        if (auto failed = failure()) return std::move(*failed);
        return std::size_t{0};
      }
      if (t_.paused) {
        // Cleared before resuming, because the resume can run on_body at once and pause again on a
        // second piece. Clearing it afterwards would erase that new pause and leave the transfer
        // stalled until its deadline.
        t_.paused = false;
        // May hand the held piece over at once, and fail as a transfer
        // does (a piece past the cap).
        if (const CURLcode resumed = curl_easy_pause(easy_, CURLPAUSE_CONT); resumed != CURLE_OK) finished_ = resumed;
        // The resume may have filled pending or ended the transfer, so both are looked at again
        // before any wait.
        continue;
      }
      QV_CHECK(step());
    }
    // A piece may take several calls: 16 bytes read through a 10-byte span give 10, then 6.
    const std::size_t n = std::min(out.size(), t_.pending.size() - t_.pending_pos);
    std::memcpy(out.data(), t_.pending.data() + t_.pending_pos, n);
    t_.pending_pos += n;
    return n;
  }

  [[nodiscard]] std::optional<Error> failure() const {
    if (timed_out_) return make_error("operation timed out", ErrorKind::unreachable);
    if (!finished_ || *finished_ == CURLE_OK) return std::nullopt;
    // The cap and the sink are asked before libcurl's code, since both stop the transfer with the
    // same write error, which would hide the cause.
    if (t_.body_too_large) return make_error(fmt::format("response body is larger than {} bytes", t_.body_cap()));
    if (t_.sink_refused) return make_error("the response body could not be stored");
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    // A status already read proves there was a connection, even if note_connected never saw one.
    return transfer_error(*finished_, os_errno, error_buffer_, connected_ || t_.status != 0);
  }

  CURLM* multi_;
  CURL* easy_;
  // A reference, so the request's time-outs must outlive the driver.
  const Timeouts& timeouts_;
  Transfer& t_;
  const char* error_buffer_;
  // Must stay declared before fallback_deadline_, whose initialiser reads it; members are
  // initialised in declaration order.
  SteadyClock::time_point started_;
  SteadyClock::time_point fallback_deadline_;
  // Empty until the connection is up; fallback_deadline_ applies until then.
  std::optional<SteadyClock::time_point> response_deadline_;
  std::optional<CURLcode> finished_;
  bool timed_out_ = false;
  bool connected_ = false;
};

}  // namespace

// Returns the first match only; for a header that may repeat, go through headers.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ascii_blind(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct Client::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Impl() {
    // The null tests cover a create that failed halfway and destroys an Impl without its transfer
    // set.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted after Impl is defined, because unique_ptr needs the complete type to destroy it. A
// moved-from client holds no Impl and must not send.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create() {
  auto impl = std::make_unique<Impl>();
  impl->easy = curl_easy_init();
  if (impl->easy == nullptr) return make_error("create libcurl handle");
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return make_error("create libcurl transfer set");
  return Client(std::move(impl));
}

// Uses the client's single handle without a lock, so calls on one client must not overlap, not
// even from within a sink or reader.
Result<Response> Client::send(const Request& request) {
  QV_CHECK(check_request(request));
  CURL* easy = impl_->easy;
  // Keeps open connections and caches, drops every option of the last call.
  curl_easy_reset(easy);

  Transfer t;
  t.max_body_bytes = request.max_body_bytes;
  t.sink = &request.body_sink;
  t.streaming = static_cast<bool>(request.body_reader);
  char error_buffer[CURL_ERROR_SIZE] = {};
  QV_TRY(SlistPtr headers, header_list_for(request));
  const std::string no_proxy = no_proxy_list();
  QV_CHECK(set_options(easy, request, {headers.get(), no_proxy, error_buffer, &t}));

  if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) return make_error("start the HTTP request");
  // Declared after everything the options point at, so it is destroyed first: the handle leaves
  // the set on every return path before the header list, the error buffer and the Transfer go.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{impl_->multi, easy};

  TransferDriver driver(impl_->multi, easy, request.timeouts, t, error_buffer);
  QV_TRY(std::optional<Error> failure, driver.run(request.body_reader));
  // Without complete headers there is no response to return, so the failure becomes the call's
  // own. A transfer that ended cleanly but without headers is an error too.
  if (!t.headers_done) {
    if (failure) return std::move(*failure);
    return make_error("connection closed before message completed", ErrorKind::unreachable);
  }
  Response response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  // The body may be cut short here, so callers must look at body_error before relying on it. For a
  // streamed or sunk reply, body is empty.
  response.body_error = std::move(failure);
  return response;
}

// Creates a client for this one call, so no connection is reused between calls.
Result<Response> send(const Request& request) {
  QV_TRY(Client client, Client::create());
  return client.send(request);
}

namespace {

std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace

// 404 gives "404 Not Found"; a code missing from the table, such as 599, gives "599 <unknown
// status code>".
std::string status_text(int code) {
  const std::string_view reason = reason_phrase(code);
  return fmt::format("{} {}", code, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// Belongs at start-up, before other threads use libcurl, since concurrent calls to
// curl_global_init are not guaranteed to work.
Status global_init() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return make_error("initialise libcurl");
  return {};
}

Result<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return make_error("invalid URL: out of memory");
  const std::string text(url);
  // An embedded zero byte would end c_str early, and the text after it would go unchecked.
  if (text.find('\0') != std::string::npos || has_control_character(text)) {
    return make_error("invalid URL: control character");
  }
  // The flag lets schemes unknown to libcurl parse, leaving the decision to callers such as
  // check_request. A text without a scheme fails, as no default is asked for.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return make_error(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* raw = nullptr;
    if (CURLUcode rc = curl_url_get(handle.get(), part, &raw, 0); rc != CURLUE_OK) {
      return make_error(std::string("invalid URL: ") + curl_url_strerror(rc));
    }
    // Frees libcurl's string at the end of each round, after the assignment below has copied it.
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    *out = raw;
  }
  parts.scheme = lower(parts.scheme);
  // "[::1]" becomes "::1", the form that is_loopback_host compares with.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

// Other server errors, such as 501 and 505, stay other.
ErrorKind status_error_kind(int code) {
  switch (code) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return ErrorKind::unavailable;
    default: return ErrorKind::other;
  }
}

// Judges the text alone and looks no name up, so a name that resolves to loopback is still
// refused.
bool is_loopback_host(std::string_view host) {
  if (equals_ascii_blind(host, "localhost") || host == "::1") return true;
  // Dotted IPv4 with a first octet of 127.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  int digits = 0;
  int octet = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
      octet = 0;
    } else if (c >= '0' && c <= '9') {
      octet = octet * 10 + (c - '0');
      // Refuses 256 and also overlong octets such as 0001, which keeps the sum small.
      if (++digits > 3 || octet > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// Compares with lowercase schemes, which parse_url ensures; parts filled in by hand must follow
// suit.
bool is_https_or_loopback_http(const UrlParts& parts) {
  return parts.scheme == "https" || (parts.scheme == "http" && is_loopback_host(parts.host));
}

}  // namespace quenvale::support::http
