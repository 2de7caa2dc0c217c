#pragma once
// The pending browser sign-in and the pieces of the sign-in listener that do
// no I/O: the start and callback checks, the request and form readers, and
// the pages and responses the listener sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace quenvale::sync::services {

struct BrowserAuthSession {
  std::string authorize_url;
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;

  bool operator==(const BrowserAuthSession&) const = default;
};

// Checks the inputs and builds the hosted authorize URL with an S256 challenge.
support::Result<BrowserAuthSession> build_sync_browser_auth_start(std::string_view sync_api_base_url, std::string state,
                                                                  std::string code_verifier, std::string redirect_uri);
// base64url (no padding) of the SHA-256 of the verifier's bytes.
std::string pkce_s256_challenge(std::string_view code_verifier);
// The listener's start page for this sign-in: ".../auth/start?state=…".
std::string browser_auth_start_url(const BrowserAuthSession& session);

struct BrowserAuthCode {
  std::string code;
  std::string code_verifier;
};
// The code of a callback whose state matches the pending sign-in byte for byte.
support::Result<BrowserAuthCode> complete_sync_browser_auth_callback(const BrowserAuthSession& session,
                                                                     std::string_view state, std::string_view code);

// ---- the listener's request reading ----

// Where the header block ends: the body's offset and the header bytes'
// length (first "\r\n\r\n", else first "\n\n"); none while incomplete.
struct HeaderEnd {
  std::size_t headers_length = 0;
  std::size_t body_start = 0;
};
std::optional<HeaderEnd> find_header_end(std::string_view buffer);
support::Result<std::uint64_t> content_length_from_headers(std::string_view header_bytes);

struct RequestLine {
  std::string method;
  std::string target;
};
support::Result<RequestLine> parse_browser_auth_request_line(std::string_view request);

// A GET target read as "http://127.0.0.1" + target: its path and its query
// pairs, form-decoded, in order.
struct GetTarget {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};
support::Result<GetTarget> parse_browser_auth_get_target(std::string_view target);

// The state travels in the start address, which any local user can read on
// the browser's command line. So the start page is served once, with a
// secret of its own in a cookie, and the form and the callback must bring
// that cookie back: only the browser that opened the page can finish.
inline constexpr std::string_view kBrowserAuthCookieName = "quenvale_sign_in";
// 32 random bytes, base64url.
std::string new_browser_auth_secret();
// The `set-cookie` header line (with its CR LF) that hands the secret to the browser.
std::string browser_auth_secret_cookie_header(std::string_view secret);
// True when one of the request's cookies of that name holds the secret;
// compared in time independent of where the bytes differ.
bool browser_auth_request_has_secret(std::string_view header_bytes, std::string_view secret);

struct SyncPasswordAuthForm {
  std::string email;
  std::string password;
  bool sign_up = false;
};
support::Result<std::string> decode_form_component(std::string_view bytes);
support::Result<SyncPasswordAuthForm> parse_sync_password_auth_form(std::string_view body,
                                                                    std::string_view expected_state);

// ---- pages and responses ----

std::string escape_browser_auth_html(std::string_view text);
std::string build_sync_browser_auth_form_html(const BrowserAuthSession& session);
// A complete "200 OK" response carrying an HTML page; `extra_headers` are
// whole header lines, each ended by CR LF.
std::string browser_auth_page_response(std::string_view html, std::string_view extra_headers = {});
std::string browser_auth_result_page(std::string_view title, std::string_view message);
// "HTTP/1.1 204 No Content", content-length 0, connection close: 65 bytes.
std::string_view browser_auth_empty_response();

}  // namespace quenvale::sync::services
