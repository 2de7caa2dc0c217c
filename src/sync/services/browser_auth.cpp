/*
 * Does the text work of a browser sign-in that returns to a loopback listener: strings go in,
 * strings come out, and no socket is touched. build_sync_browser_auth_start binds a state, a code
 * verifier and a redirect URI into a session. The parsing functions then split what the browser
 * sends, and the session's state decides whether a callback belongs to it; the password form is
 * checked against an expected state in the same way. The remaining functions build the pages,
 * cookie header and responses that go back to the browser.
 */
#include "sync/services/browser_auth.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <map>

#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/url_encoding.hpp"

namespace quenvale::sync::services {

using support::make_error;
using support::Result;
namespace text = support::text;

namespace {

constexpr std::string_view kCallbackSuffix = "/auth/callback";

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The redirect URI without its "/auth/callback" ending, when it has one.
std::string_view listener_base(std::string_view redirect_uri) {
  // A URI that ends in ":5000/auth/callback" comes back ending in ":5000"; one with another ending
  // comes back unchanged. The result is a view into the caller's text and must not outlive it.
  if (redirect_uri.size() > kCallbackSuffix.size() - 1 && redirect_uri.ends_with(kCallbackSuffix)) {
    redirect_uri.remove_suffix(kCallbackSuffix.size());
  }
  return redirect_uri;
}

// Lets the parsers below split at "\n" and still accept lines that end in "\r\n". At most one "\r"
// is dropped.
std::string_view trim_ascii_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// The S256 method hashes the verifier and encodes the raw digest. Encoding the hex text instead
// would give a challenge that the verifier does not match.
std::string pkce_s256_challenge(std::string_view code_verifier) {
  // The hex digest back to its 32 bytes.
  const std::string hex = support::sha256_hex(code_verifier);
  std::vector<std::uint8_t> digest(hex.size() / 2);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Two digits make one byte, so "3f" gives 63. The 32 bytes then become 43 Base64url characters
    // without padding.
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, digest[i], 16);
  }
  return support::base64url_encode_nopad(digest);
}

Result<BrowserAuthSession> build_sync_browser_auth_start(std::string_view sync_api_base_url, std::string state,
                                                         std::string code_verifier, std::string redirect_uri) {
  if (text::is_blank(state)) return make_error("browser auth state cannot be empty");
  // Trimming and counting by Unicode scalars serve this check alone; the verifier is hashed and
  // stored exactly as it was given.
  if (text::scalar_count(text::trim(code_verifier)) < 8) return make_error("browser auth code verifier is too short");
  // The prefix is 17 characters long, its colon included. The colon matters: without it a longer
  // host name that merely begins with the same digits would pass.
  if (redirect_uri.size() < 17 || !redirect_uri.starts_with("http://127.0.0.1:")) {
    return make_error("browser auth redirect URI must use loopback localhost");
  }
  BrowserAuthSession session;
  session.authorize_url =
      fmt::format("{}/auth-browser-start?state={}&redirect_uri={}&code_challenge={}&code_challenge_method=S256",
                  trim_trailing_slashes(sync_api_base_url), support::percent_encode_unreserved(state),
                  support::percent_encode_unreserved(redirect_uri),
                  support::percent_encode_unreserved(pkce_s256_challenge(code_verifier)));
  // The moves come last because the URL above still reads these strings. Moved earlier, they would
  // leave empty values in it.
  session.state = std::move(state);
  session.code_verifier = std::move(code_verifier);
  session.redirect_uri = std::move(redirect_uri);
  return session;
}

// Leads to the listener's own start page, not to the service. The state is form-encoded, which
// parse_browser_auth_get_target undoes: a space travels as "+" and comes back as a space.
std::string browser_auth_start_url(const BrowserAuthSession& session) {
  return fmt::format("{}/auth/start?state={}", listener_base(session.redirect_uri),
                     support::form_urlencode(session.state));
}

Result<BrowserAuthCode> complete_sync_browser_auth_callback(const BrowserAuthSession& session, std::string_view state,
                                                            std::string_view code) {
  // The state is compared byte for byte, without trimming, and before the code is looked at, so a
  // callback from another sign-in fails here whatever code it brings.
  if (state != session.state) return make_error("Cloud Sync browser auth state mismatch");
  if (text::is_blank(code)) return make_error("Cloud Sync browser auth callback did not include a code");
  // The code leaves together with the session's verifier, because the exchange has to show the
  // verifier behind the challenge in the authorize URL.
  return BrowserAuthCode{std::string(code), session.code_verifier};
}

// ---- request reading ----

std::optional<HeaderEnd> find_header_end(std::string_view buffer) {
  // The second number is the offset of the first body byte. For "GET / HTTP/1.1\r\n\r\n" the pair
  // is 14 and 18. This form is searched through the whole buffer first, so it wins even over an
  // earlier "\n\n".
  if (const auto at = buffer.find("\r\n\r\n"); at != std::string_view::npos) return HeaderEnd{at, at + 4};
  if (const auto at = buffer.find("\n\n"); at != std::string_view::npos) return HeaderEnd{at, at + 2};
  return std::nullopt;
}

Result<std::uint64_t> content_length_from_headers(std::string_view header_bytes) {
  if (!text::is_valid_utf8(header_bytes)) {
    return make_error("invalid utf-8 sequence").context("decode Cloud Sync browser auth headers");
  }
  std::string_view rest = header_bytes;
  while (true) {
    // On the last line end is npos, and substr then takes all that remains; the loop stops at the
    // bottom after that line has been read.
    const auto end = rest.find('\n');
    const std::string_view line = trim_ascii_line_end(rest.substr(0, end));
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      if (text::to_lower_ascii(line.substr(0, colon)) == "content-length") {
        const std::string trimmed = text::trim(line.substr(colon + 1));
        std::string_view digits = trimmed;
        // from_chars accepts no plus sign, so one is removed by hand.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint64_t length = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        // The pointer test catches trailing text: "12a" parses as 12 but stops before the "a". A
        // number too large for 64 bits sets ec and gets the same error text.
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
          return make_error(fmt::format("invalid digit in `{}`", text::truncate_scalars(trimmed, 40)))
              .context("parse Cloud Sync browser auth content length");
        }
        // The first such header decides; later ones are not read.
        return length;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // No such header means no body, which is a normal answer and not an error.
  return std::uint64_t{0};
}

Result<RequestLine> parse_browser_auth_request_line(std::string_view request) {
  if (request.empty()) return make_error("Cloud Sync browser auth callback was empty");
  const std::string_view line = trim_ascii_line_end(request.substr(0, request.find('\n')));
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return make_error("Cloud Sync browser auth callback request line is invalid");
  std::string_view after = line.substr(space + 1);
  while (after.starts_with(' ')) after.remove_prefix(1);
  // "GET /auth/callback?code=x HTTP/1.1" gives "GET" and "/auth/callback?code=x". Without a second
  // space the rest of the line is the target; the protocol version is not examined.
  const std::string_view target = after.substr(0, after.find(' '));
  // A line that starts with a space has an empty method, and one with nothing but spaces after the
  // method has an empty target.
  if (line.substr(0, space).empty() || target.empty()) {
    return make_error("Cloud Sync browser auth callback request line is invalid");
  }
  return RequestLine{std::string(line.substr(0, space)), std::string(target)};
}

Result<GetTarget> parse_browser_auth_get_target(std::string_view target) {
  // Only an absolute path turns "http://127.0.0.1" + target into an address on that host.
  auto refuse = [](std::string_view why) {
    return make_error(std::string(why)).context("parse Cloud Sync browser auth callback");
  };
  if (!target.starts_with('/') || target.starts_with("//")) return refuse("invalid request target");
  for (const char c : target) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return refuse("control character in request target");
  }
  // Cut before the search for "?", so that a question mark inside the fragment starts no query:
  // "/a#b?c" has the path "/a" and no query.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  GetTarget out;
  const auto question = target.find('?');
  // The path keeps its percent escapes; only names and values of the query are decoded.
  out.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  // "a=1&&b" gives a with "1" and b with an empty value; the empty piece between the ampersands is
  // dropped. Repeated names stay as separate entries in their order.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string name = support::form_urldecode_lenient(piece.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : support::form_urldecode_lenient(piece.substr(eq + 1));
      // Escapes such as "%FF" can produce bytes that are not UTF-8, so the decoded text is
      // repaired here instead of the request being refused.
      out.query.emplace_back(text::to_valid_utf8_lossy(name), text::to_valid_utf8_lossy(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string new_browser_auth_secret() {
  std::array<std::uint8_t, 32> bytes{};
  support::random_bytes(bytes.data(), bytes.size());
  // The 32 bytes become 43 characters from letters, digits, "-" and "_", which need no escaping in
  // a cookie or a URL.
  return support::base64url_encode_nopad(bytes);
}

std::string browser_auth_secret_cookie_header(std::string_view secret) {
  // Lax, so the hosted sign-in's redirect to the callback still carries it.
  return fmt::format("set-cookie: {}={}; Path=/auth; Max-Age=1800; HttpOnly; SameSite=Lax\r\n", kBrowserAuthCookieName,
                     secret);
}

bool browser_auth_request_has_secret(std::string_view header_bytes, std::string_view secret) {
  auto same = [&](std::string_view given) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
      // Differences are gathered over the full length instead of stopping at the first one, so the
      // time taken does not tell how many leading bytes were right.
      diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return diff == 0;
  };
  // Without this an empty secret would match a cookie that has an empty value.
  if (secret.empty()) return false;
  bool found = false;
  std::string_view rest = header_bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim_ascii_line_end(rest.substr(0, end));
    // Moved on before the tests below, because their continue would otherwise read the same line
    // forever. The inner loop does the same with pairs.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || text::to_lower_ascii(line.substr(0, colon)) != "cookie") continue;
    std::string_view pairs = line.substr(colon + 1);
    while (!pairs.empty()) {
      const auto semi = pairs.find(';');
      const std::string pair = text::trim(pairs.substr(0, semi));
      pairs = semi == std::string_view::npos ? std::string_view() : pairs.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string::npos || text::trim(std::string_view(pair).substr(0, eq)) != kBrowserAuthCookieName) {
        continue;
      }
      // The comparison stands left of "||" so that it runs even after a match. Several cookies of
      // this name may arrive, and one match is enough.
      found = same(text::trim(std::string_view(pair).substr(eq + 1))) || found;
    }
  }
  return found;
}

Result<std::string> decode_form_component(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be present: in "a%4" the "%" is at index 1 and 1 + 2 reaches the size 3,
      // so the form is refused. form_urldecode_lenient would keep such a "%" as it is.
      if (i + 2 >= bytes.size()) return make_error("Cloud Sync password auth form has invalid encoding");
      std::uint8_t byte = 0;
      const auto [ptr, ec] = std::from_chars(bytes.data() + i + 1, bytes.data() + i + 3, byte, 16);
      // from_chars reads "4g" as 4 without an error, so the pointer must also have passed both
      // digits.
      if (ec != std::errc() || ptr != bytes.data() + i + 3) {
        return make_error("invalid hexadecimal digits").context("decode Cloud Sync password auth percent escape");
      }
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Tested on the finished text, since one character can span several escapes: "%C3%A9" is a
  // single letter.
  if (!text::is_valid_utf8(out)) {
    return make_error("invalid utf-8 sequence").context("decode Cloud Sync password auth form value");
  }
  return out;
}

namespace {

Result<std::string> required_form_value(const std::map<std::string, std::string>& form, std::string_view name) {
  const auto it = form.find(std::string(name));
  std::string value = it == form.end() ? std::string() : text::trim(it->second);
  // A missing field and a blank one get the same error, which names the field but does not quote
  // its value.
  if (value.empty()) return make_error(fmt::format("Cloud Sync password auth {} is required", name));
  return value;
}

}  // namespace

Result<SyncPasswordAuthForm> parse_sync_password_auth_form(std::string_view body, std::string_view expected_state) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      QV_TRY(auto name, decode_form_component(piece.substr(0, eq)));
      QV_TRY(auto value,
             decode_form_component(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1)));
      // A repeated name overwrites the earlier value, so the last one counts.
      form[std::move(name)] = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  // The state is checked before the other fields, so a form from another sign-in is turned away
  // with no word about its contents.
  QV_TRY(auto state, required_form_value(form, "state"));
  if (state != expected_state) return make_error("Cloud Sync password auth state mismatch");
  QV_TRY(auto mode, required_form_value(form, "mode"));
  if (mode != "login" && mode != "signup") return make_error("Cloud Sync password auth mode is invalid");
  SyncPasswordAuthForm out;
  out.sign_up = mode == "signup";
  QV_TRY(out.email, required_form_value(form, "email"));
  QV_TRY(out.password, required_form_value(form, "password"));
  // The page hides the confirmation field in login mode but the browser still sends it, empty, so
  // it is required for a sign-up alone.
  if (out.sign_up) {
    QV_TRY(auto confirm, required_form_value(form, "password_confirm"));
    if (confirm != out.password) return make_error("Cloud Sync sign-up password confirmation does not match");
  }
  return out;
}

// ---- pages and responses ----

std::string escape_browser_auth_html(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Going character by character keeps an inserted "&amp;" from being escaped again. Apostrophes
  // pass unchanged, so the result belongs in element text or double-quoted attributes.
  for (const char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string build_sync_browser_auth_form_html(const BrowserAuthSession& session) {
  std::string target = session.redirect_uri;
  if (target.size() > kCallbackSuffix.size() - 1 && target.ends_with(kCallbackSuffix)) {
    // The form then posts to the same listener under another path. listener_base returns a view
    // into target, so it is copied into a new string before target is overwritten.
    target = std::string(listener_base(target)) + "/auth/password";
  }
  static constexpr std::string_view kHead =
      R"html(<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>Quenvale Cloud Sync</title><style>body{font-family:system-ui,-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif;margin:0;background:#f7f5f1;color:#202124}main{max-width:360px;margin:12vh auto;padding:32px;border:1px solid #d8d2c6;background:#fff}h1{font-size:24px;margin:0 0 24px}.tabs{display:flex;gap:8px;margin-bottom:16px}button{font:inherit}.tabs button{flex:1;padding:8px;border:1px solid #bbb;background:#fff}.tabs button[aria-pressed="true"]{background:#202124;color:#fff}label{display:block;margin:12px 0 6px}input{box-sizing:border-box;width:100%;padding:10px;border:1px solid #bbb}#confirm-row{display:none}body.signup #confirm-row{display:block}.submit{width:100%;margin-top:18px;padding:10px;background:#202124;color:#fff;border:0}</style></head><body><main><h1>Quenvale Cloud Sync</h1><div class="tabs"><button type="button" id="login-tab" aria-pressed="true" onclick="setMode('login')">Login</button><button type="button" id="signup-tab" aria-pressed="false" onclick="setMode('signup')">Sign up</button></div><form method="post" action=")html";
  static constexpr std::string_view kMiddle = R"html("><input type="hidden" name="state" value=")html";
  // The mode starts as login to match the tab shown as pressed. setMode keeps the hidden field,
  // the tabs and the button text in step, and parse_sync_password_auth_form accepts just the two
  // values it sets.
  static constexpr std::string_view kTail =
      R"html("><input id="mode" type="hidden" name="mode" value="login"><label>Email<input name="email" type="email" autocomplete="email" required></label><label>Password<input name="password" type="password" autocomplete="current-password" required></label><label id="confirm-row">Confirm password<input name="password_confirm" type="password" autocomplete="new-password"></label><button class="submit" type="submit" id="submit-button">Login</button></form></main><script>function setMode(mode){document.body.className=mode==='signup'?'signup':'';document.getElementById('mode').value=mode;document.getElementById('login-tab').setAttribute('aria-pressed',String(mode==='login'));document.getElementById('signup-tab').setAttribute('aria-pressed',String(mode==='signup'));document.getElementById('submit-button').textContent=mode==='signup'?'Sign up':'Login';}</script></body></html>)html";
  std::string page;
  // The 32 spare bytes leave room for a few escapes; with more of them the string simply grows.
  page.reserve(kHead.size() + kMiddle.size() + kTail.size() + target.size() + session.state.size() + 32);
  page.append(kHead).append(escape_browser_auth_html(target));
  page.append(kMiddle).append(escape_browser_auth_html(session.state)).append(kTail);
  return page;
}

std::string browser_auth_page_response(std::string_view html, std::string_view extra_headers) {
  // extra_headers must be empty or complete lines ending in "\r\n", because "connection:" follows
  // it directly. The length counts bytes, not characters, as HTTP requires.
  return fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\n{}connection: "
      "close\r\n\r\n{}",
      html.size(), extra_headers, html);
}

std::string browser_auth_result_page(std::string_view title, std::string_view message) {
  // Escaped once for both places it appears in. Title and message are plain text, so markup in
  // them shows up literally.
  const std::string escaped_title = escape_browser_auth_html(title);
  return fmt::format(
      R"(<!doctype html><html><head><meta charset="utf-8"><title>{}</title></head><body><h1>{}</h1><p>{}</p></body></html>)",
      escaped_title, escaped_title, escape_browser_auth_html(message));
}

std::string_view browser_auth_empty_response() {
  // The view refers to a string literal, so it stays valid for the life of the program.
  return "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

}  // namespace quenvale::sync::services
