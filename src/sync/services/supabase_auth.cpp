/*
 * Turns a refresh token, an authorization code or an e-mail and password into a SyncSession. Each
 * flow builds a flat JSON body, sends it through supabase_auth_request, then passes the returned
 * text to decode_supabase_auth_response and the decoded reply to session_from_auth_response. No
 * state is shared between calls, and a failure at one stage returns at once, so no half-filled
 * session gets out. Sign-up runs the last two stages itself, because a reply without an access
 * token is a normal outcome there and an error elsewhere.
 */
#include "sync/services/supabase_auth.hpp"

#include <fmt/format.h>

#include "support/base64.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/url_encoding.hpp"

namespace quenvale::sync::services {

namespace http = support::http;
namespace json = support::json;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kDecodeResponse = "decode Supabase Auth response";
constexpr std::string_view kNoUserId = "Supabase Auth response did not include a user id";
// Auth replies are a few hundred bytes; a session never comes near this.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// Strips every trailing slash, so "host//" becomes "host" and the path joined to it starts with
// exactly one. The result is a view into the argument, which must outlive it.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The reader's and parser's own texts may quote the reply, which holds
// tokens: causes here name the fault only.
Result<json::Value> parse_reply(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed.ok()) return parsed;
  // A duplicate key keeps its own error and kind; other parse failures are replaced by the fixed
  // text below.
  if (parsed.error().kind() == support::ErrorKind::duplicate_key) return std::move(parsed).error();
  return make_error("the reply is not valid JSON");
}

// Null gives an empty optional and any other non-text is an error. An empty text is still a
// present value. The error names the member, not its content.
Result<std::optional<std::string>> optional_text(const json::Value& v, std::string_view name) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return make_error(fmt::format("`{}` is not a text", name));
  return std::optional<std::string>(v.get<std::string>());
}

// A null user is a success without a user, which later sends session_from_auth_response to the
// token's claim. An object without an id is an error and does not take that fallback.
Result<std::optional<SupabaseAuthUser>> read_user(const json::Value& v) {
  if (v.is_null()) return std::optional<SupabaseAuthUser>();
  if (!v.is_object()) return make_error("`user` is not an object");
  SupabaseAuthUser user;
  // Presence is tracked apart from the value, since user.id starts out empty and could not tell a
  // missing id from an empty one.
  bool has_id = false;
  for (const auto& [key, member] : v.items()) {
    if (key == "id") {
      if (!member.is_string()) return make_error("`user.id` is not a text");
      user.id = member.get<std::string>();
      has_id = true;
    } else if (key == "email") {
      QV_TRY(user.email, optional_text(member, "user.email"));
    }
  }
  if (!has_id) return make_error("missing field `id` in `user`");
  return std::optional<SupabaseAuthUser>(std::move(user));
}

std::string json_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Writer w;
  w.begin_object();
  for (const auto& [name, value] : members) w.key(name).string(value);
  w.end_object();
  return std::move(w).take();
}

// Reads the user id from a token of the form header.payload.signature. Causes from the decoder and
// the parser are replaced by fixed texts, as in parse_reply, because they could quote parts of the
// token.
Result<std::string> user_id_from_access_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return make_error(std::string(kNoUserId));
  std::string_view payload = token.substr(first + 1);
  // "aaa.bbb.ccc" gives "bbb". With "aaa.bbb" the second find returns npos, and substr then keeps
  // the whole rest, also "bbb".
  payload = payload.substr(0, payload.find('.'));
  auto bytes = support::base64url_decode_nopad(payload);
  if (!bytes.ok()) {
    return make_error("the payload segment is not base64url without padding")
        .context("decode Supabase Auth access token payload");
  }
  auto claims = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims.ok()) return make_error("the payload is not JSON").context("decode Supabase Auth access token claims");
  if (!claims->is_object()) return make_error(std::string(kNoUserId));
  const auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return make_error(std::string(kNoUserId));
  // A claim of nothing but blanks counts as missing.
  std::string user_id = support::text::trim(sub->get<std::string>());
  if (user_id.empty()) return make_error(std::string(kNoUserId));
  return user_id;
}

// Only decoding failures get the extra context; a reply that decodes but holds no session keeps
// the plain message of session_from_auth_response.
Result<SyncSession> session_from_reply_text(const std::string& text) {
  QV_TRY_CTX(auto reply, decode_supabase_auth_response(text), std::string(kDecodeResponse));
  return session_from_auth_response(reply);
}

// The password calls fall back to the address the user typed.
void take_typed_email(SyncSession& session, std::string_view email) {
  // An address given by the service wins over the typed one.
  if (session.account_email) return;
  std::string typed = support::text::trim(email);
  if (!typed.empty()) session.account_email = std::move(typed);
}

}  // namespace

// The error kind is derived from the status, so callers can branch without reading the text. The
// body is inserted as given; supabase_auth_request makes it valid UTF-8 first.
Error supabase_auth_status_error(int status, std::string_view body) {
  return make_error(fmt::format("Supabase Auth returned {}: {}", http::status_text(status), body),
                    http::status_error_kind(status))
      .with_http_status(status);
}

Result<SupabaseAuthResponse> decode_supabase_auth_response(std::string_view text) {
  QV_TRY(const json::Value value, parse_reply(text));
  if (!value.is_object()) return make_error("the reply is not a JSON object");
  SupabaseAuthResponse reply;
  // A member that never appears leaves its optional empty, so an empty object decodes without
  // error. Whether that is enough for a session is decided by the caller.
  for (const auto& [key, member] : value.items()) {
    if (key == "access_token") {
      QV_TRY(reply.access_token, optional_text(member, key));
    } else if (key == "refresh_token") {
      QV_TRY(reply.refresh_token, optional_text(member, key));
    } else if (key == "user") {
      QV_TRY(reply.user, read_user(member));
    }
  }
  return reply;
}

Result<SyncSession> session_from_auth_response(const SupabaseAuthResponse& reply) {
  if (!reply.access_token) {
    return make_error("Supabase Auth did not return a session; confirm email before signing in");
  }
  SyncSession session;
  session.region = "global";
  if (reply.user) {
    session.user_id = reply.user->id;
    if (reply.user->email) {
      std::string email = support::text::trim(*reply.user->email);
      // A blank address is left unset, so that take_typed_email can still fill it in.
      if (!email.empty()) session.account_email = std::move(email);
    }
  } else {
    QV_TRY(session.user_id, user_id_from_access_token(*reply.access_token));
  }
  session.access_token = *reply.access_token;
  // May be absent; a reply without a refresh token still makes a session.
  session.refresh_token = reply.refresh_token;
  return session;
}

Result<std::string> supabase_auth_request(const SyncCloudConfig& config, std::string_view path, std::string body,
                                          std::optional<std::string_view> redirect_to) {
  QV_TRY_CTX(http::Client client, http::Client::create(), "build bounded sync HTTP client");
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/auth/v1/{}", without_trailing_slashes(config.supabase_url), path);
  if (redirect_to) {
    // The path may bring its own query: "signup" continues with '?', while "token?grant_type=pkce"
    // would continue with '&'.
    request.url += request.url.find('?') == std::string::npos ? '?' : '&';
    request.url += "redirect_to=" + support::percent_encode_unreserved(*redirect_to);
  }
  request.headers = {{"apikey", config.client_key},
                     {"Authorization", "Bearer " + config.client_key},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.max_body_bytes = kMaxReplyBytes;

  auto reply = client.send(request);
  if (!reply.ok()) return std::move(reply).error().context("call Supabase Auth");
  // The status is looked at before body_error, so a refusal whose body broke off is still reported
  // with its status and not as a read failure.
  if (!reply->success()) {
    // A body that did not arrive whole counts as empty.
    const std::string text = reply->body_error ? std::string() : support::text::to_valid_utf8_lossy(reply->body);
    return supabase_auth_status_error(reply->status, text);
  }
  if (reply->body_error) return std::move(*reply->body_error).context("read Supabase Auth response");
  // Strict here but lossy above: a failure body is only shown, while this one carries tokens that
  // replacement characters would silently alter.
  if (!support::text::is_valid_utf8(reply->body)) {
    return make_error("the reply is not UTF-8 text").context("read Supabase Auth response");
  }
  return std::move(reply->body);
}

// The session takes its refresh token from the reply alone; the one passed in is not carried over
// when the reply has none.
Result<SyncSession> supabase_refresh_session(const SyncCloudConfig& config, std::string_view refresh_token) {
  QV_TRY(const std::string text, supabase_auth_request(config, "token?grant_type=refresh_token",
                                                       json_body({{"refresh_token", refresh_token}})));
  return session_from_reply_text(text);
}

// The verifier must be the one whose challenge opened the browser authorization, or the service
// refuses the code.
Result<SyncSession> supabase_exchange_auth_code(const SyncCloudConfig& config, std::string_view auth_code,
                                                std::string_view code_verifier) {
  QV_TRY(const std::string text,
         supabase_auth_request(config, "token?grant_type=pkce",
                               json_body({{"auth_code", auth_code}, {"code_verifier", code_verifier}})));
  return session_from_reply_text(text);
}

Result<SyncSession> supabase_sign_in_with_password_for_config(const SyncCloudConfig& config, std::string_view email,
                                                              std::string_view password) {
  QV_TRY(const std::string text, supabase_auth_request(config, "token?grant_type=password",
                                                       json_body({{"email", email}, {"password", password}})));
  QV_TRY(auto session, session_from_reply_text(text));
  take_typed_email(session, email);
  return session;
}

Result<std::optional<SyncSession>> supabase_sign_up_with_password_for_config(const SyncCloudConfig& config,
                                                                             std::string_view email,
                                                                             std::string_view password) {
  const std::string confirmed = fmt::format("{}/auth-confirmed", without_trailing_slashes(config.sync_api_base_url));
  QV_TRY(const std::string text,
         supabase_auth_request(config, "signup", json_body({{"email", email}, {"password", password}}), confirmed));
  QV_TRY_CTX(auto reply, decode_supabase_auth_response(text), std::string(kDecodeResponse));
  // Must come before session_from_auth_response, which would turn the missing token into an error.
  if (!reply.access_token) return std::optional<SyncSession>();
  QV_TRY(auto session, session_from_auth_response(reply));
  take_typed_email(session, email);
  return std::optional<SyncSession>(std::move(session));
}

// Returns the new session without keeping it; storing it is up to the caller.
Result<SyncSession> SupabaseSyncAuthClient::refresh_session(std::string_view refresh_token) {
  return supabase_refresh_session(config_, refresh_token);
}

}  // namespace quenvale::sync::services
