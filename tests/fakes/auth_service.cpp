#include "fakes/auth_service.hpp"

#include <httplib.h>

#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/url_encoding.hpp"
#include "sync/services/browser_auth.hpp"

namespace quenvale::test_support {
namespace {

using Ordered = nlohmann::ordered_json;

struct Account {
  std::string id;
  std::string email;
  std::string password;
  bool confirmed = true;
};

struct PendingCode {
  std::string user_id;
  std::string challenge;
};

struct Forced {
  int status;
  std::string body;
};

std::string b64url(std::string_view text) {
  return support::base64url_encode_nopad({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string random_token(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  support::random_bytes(raw.data(), raw.size());
  return support::base64url_encode_nopad(raw);
}

std::string refused(std::string_view error, std::string_view description) {
  Ordered body;
  body["error"] = error;
  body["error_description"] = description;
  return body.dump();
}

std::optional<std::string> text_member(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> first_param(const std::multimap<std::string, std::string>& query, const char* name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

}  // namespace

struct LoopbackAuthService::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::map<std::string, Account> accounts;            // by e-mail
  std::map<std::string, std::string> access_tokens;   // token -> user id (live ones)
  std::map<std::string, std::string> refresh_tokens;  // token -> user id (live ones)
  std::map<std::string, PendingCode> codes;           // unused ones
  bool confirm_sign_ups = false;
  std::optional<std::string> browser_user;
  SessionShape shape = SessionShape::full;
  std::map<std::string, std::deque<Forced>> forced;
  std::vector<LoggedRequest> log;
  std::vector<std::string> issued;

  const Account* account_by_id(const std::string& id) const {
    for (const auto& [email, account] : accounts) {
      if (account.id == id) return &account;
    }
    return nullptr;
  }

  std::string access_token_for(const Account& account) {
    Ordered claims;
    claims["sub"] = shape == SessionShape::blank_padded_sub ? "  " + account.id + " " : account.id;
    claims["email"] = account.email;
    claims["exp"] = 4102444800;  // far in the future: expiry is a control of the tests
    std::string payload = b64url(claims.dump());
    if (shape == SessionShape::padded_payload) payload += "=";
    std::string token = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + payload + "." + random_token(32);
    access_tokens[token] = account.id;
    issued.push_back(token);
    return token;
  }

  // A new token pair for the account, written as the configured shape.
  std::string session_reply(const Account& account) {
    Ordered body;
    if (shape != SessionShape::without_access_token) {
      body["access_token"] = access_token_for(account);
      body["token_type"] = "bearer";
      body["expires_in"] = 3600;
    }
    if (shape != SessionShape::without_refresh_token) {
      std::string refresh = random_token(18);
      refresh_tokens[refresh] = account.id;
      issued.push_back(refresh);
      body["refresh_token"] = refresh;
    }
    switch (shape) {
      case SessionShape::without_user:
      case SessionShape::blank_padded_sub:
      case SessionShape::padded_payload: break;
      case SessionShape::null_user: body["user"] = nullptr; break;
      case SessionShape::without_email: body["user"] = Ordered{{"id", account.id}}; break;
      default: body["user"] = Ordered{{"id", account.id}, {"email", account.email}};
    }
    return body.dump();
  }

  std::pair<int, std::string> password_grant(const nlohmann::json& body) {
    const auto email = text_member(body, "email");
    const auto password = text_member(body, "password");
    const auto it = email ? accounts.find(*email) : accounts.end();
    if (it == accounts.end() || !password || it->second.password != *password) {
      return {400, refused("invalid_grant", "Invalid login credentials")};
    }
    if (!it->second.confirmed) return {400, R"({"error_code":"email_not_confirmed","msg":"Email not confirmed"})"};
    return {200, session_reply(it->second)};
  }

  std::pair<int, std::string> refresh_grant(const nlohmann::json& body) {
    const auto token = text_member(body, "refresh_token");
    const auto it = token ? refresh_tokens.find(*token) : refresh_tokens.end();
    if (it == refresh_tokens.end()) return {400, refused("invalid_grant", "Invalid Refresh Token")};
    const std::string user = it->second;
    refresh_tokens.erase(it);  // rotation: a refresh token is good for one use
    const Account* account = account_by_id(user);
    if (account == nullptr) return {400, refused("invalid_grant", "User not found")};
    return {200, session_reply(*account)};
  }

  std::pair<int, std::string> pkce_grant(const nlohmann::json& body) {
    const auto code = text_member(body, "auth_code");
    const auto verifier = text_member(body, "code_verifier");
    const auto it = code ? codes.find(*code) : codes.end();
    if (it == codes.end() || !verifier)
      return {400, refused("invalid_grant", "invalid flow state, no valid flow state found")};
    const PendingCode pending = it->second;
    codes.erase(it);  // single use, also when the verifier is wrong
    if (sync::services::pkce_s256_challenge(*verifier) != pending.challenge) {
      return {400, refused("invalid_grant", "code challenge does not match previously saved code verifier")};
    }
    const Account* account = account_by_id(pending.user_id);
    if (account == nullptr) return {400, refused("invalid_grant", "User not found")};
    return {200, session_reply(*account)};
  }

  std::pair<int, std::string> sign_up(const nlohmann::json& body) {
    const auto email = text_member(body, "email");
    const auto password = text_member(body, "password");
    if (!email || !password || email->empty() || password->size() < 6) {
      return {
          422,
          R"({"code":422,"error_code":"validation_failed","msg":"Signup requires a valid email and a password of 6 characters or more"})"};
    }
    if (accounts.contains(*email)) {
      return {422, R"({"code":422,"error_code":"user_already_exists","msg":"User already registered"})"};
    }
    Account account{support::uuid_v4_hyphenated(), *email, *password, !confirm_sign_ups};
    accounts[*email] = account;
    if (confirm_sign_ups) {
      Ordered user{{"id", account.id}, {"email", account.email}, {"confirmation_sent_at", "2026-01-01T00:00:00Z"}};
      return {200, user.dump()};
    }
    return {200, session_reply(account)};
  }

  void handle(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    const auto query_start = req.target.find('?');
    LoggedRequest logged{req.path,
                         query_start == std::string::npos ? "" : req.target.substr(query_start + 1),
                         req.get_header_value("apikey"),
                         req.get_header_value("Authorization"),
                         req.body,
                         0};
    auto answer = [&](int status, std::string text) {
      logged.status = status;
      log.push_back(logged);
      res.status = status;
      res.set_content(text, "application/json");
    };
    if (auto it = forced.find(path); it != forced.end() && !it->second.empty()) {
      Forced f = it->second.front();
      it->second.pop_front();
      return answer(f.status, std::move(f.body));
    }
    if (logged.apikey != options.client_key || logged.authorization != "Bearer " + options.client_key) {
      return answer(401, R"({"message":"Invalid API key"})");
    }
    if (!req.get_header_value("Content-Type").starts_with("application/json")) {
      return answer(415, R"({"message":"Content-Type must be application/json"})");
    }
    auto body = support::json::parse(req.body);
    if (!body.ok() || !body->is_object())
      return answer(400, refused("invalid_request", "the body must be a JSON object"));

    std::pair<int, std::string> reply;
    if (path == "signup") {
      reply = sign_up(*body);
    } else {
      const std::string grant = req.get_param_value("grant_type");
      if (grant == "password") {
        reply = password_grant(*body);
      } else if (grant == "refresh_token") {
        reply = refresh_grant(*body);
      } else if (grant == "pkce") {
        reply = pkce_grant(*body);
      } else {
        reply = {400, refused("unsupported_grant_type", "unsupported grant type")};
      }
    }
    answer(reply.first, std::move(reply.second));
  }

  std::optional<LoopbackSyncService::PageReply> hosted_page(std::string_view page,
                                                            const std::multimap<std::string, std::string>& query) {
    LoopbackSyncService::PageReply reply;
    if (page == "auth-confirmed") {
      reply.body =
          "<!doctype html><html><body><h1>Email confirmed</h1><p>Return to Quenvale and choose "
          "Login.</p></body></html>";
      return reply;
    }
    if (page != "auth-browser-start") return std::nullopt;
    const auto state = first_param(query, "state");
    const auto redirect = first_param(query, "redirect_uri");
    const auto challenge = first_param(query, "code_challenge");
    const auto method = first_param(query, "code_challenge_method");
    auto bad = [&](std::string message) {
      reply.status = 400;
      reply.body = "<!doctype html><html><body><h1>Sign-in refused</h1><p>" + message + "</p></body></html>";
      return reply;
    };
    if (!state || state->empty() || !challenge || challenge->empty())
      return bad("state and code_challenge are required");
    if (method != std::optional<std::string>("S256")) return bad("only the S256 code challenge method is accepted");
    if (!redirect || !redirect->starts_with("http://127.0.0.1:") || !redirect->ends_with("/auth/callback")) {
      return bad("redirect_uri must be the loopback callback");
    }
    std::lock_guard lock(mutex);
    const auto account = browser_user ? accounts.find(*browser_user) : accounts.end();
    if (account == accounts.end()) return bad("no browser user is signed in");
    const std::string code = random_token(16);
    codes[code] = PendingCode{account->second.id, *challenge};
    issued.push_back(code);
    reply.status = 302;
    reply.location = *redirect + "?code=" + support::form_urlencode(code) + "&state=" + support::form_urlencode(*state);
    return reply;
  }
};

LoopbackAuthService::LoopbackAuthService() : LoopbackAuthService(Options{}) {}

LoopbackAuthService::LoopbackAuthService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  auto& s = impl_->server;
  s.Post(R"(/auth/v1/(token|signup))", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req.matches[1].str(), req, res);
  });
}

LoopbackAuthService::~LoopbackAuthService() { stop(); }

void LoopbackAuthService::start() {
  auto& s = impl_->server;
  impl_->port = impl_->options.port == 0
                    ? s.bind_to_any_port("127.0.0.1")
                    : (s.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1);
  if (impl_->port <= 0) throw std::runtime_error("bind the loopback auth service");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

void LoopbackAuthService::stop() {
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

int LoopbackAuthService::port() const { return impl_->port; }
std::string LoopbackAuthService::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
const std::string& LoopbackAuthService::client_key() const { return impl_->options.client_key; }

std::string LoopbackAuthService::add_user(const std::string& email, const std::string& password, bool confirmed) {
  std::lock_guard lock(impl_->mutex);
  Account account{support::uuid_v4_hyphenated(), email, password, confirmed};
  impl_->accounts[email] = account;
  return account.id;
}

std::optional<std::string> LoopbackAuthService::user_id_of(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->accounts.find(email);
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second.id;
}

void LoopbackAuthService::set_confirm_sign_ups(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->confirm_sign_ups = on;
}

void LoopbackAuthService::set_browser_user(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  impl_->browser_user = email;
}

std::optional<std::string> LoopbackAuthService::user_for_access_token(std::string_view token) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->access_tokens.find(std::string(token));
  if (it == impl_->access_tokens.end()) return std::nullopt;
  return it->second;
}

void LoopbackAuthService::expire_access_tokens(const std::string& user_id) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->access_tokens, [&](const auto& entry) { return entry.second == user_id; });
}

void LoopbackAuthService::revoke_refresh_tokens(const std::string& user_id) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->refresh_tokens, [&](const auto& entry) { return entry.second == user_id; });
}

bool LoopbackAuthService::refresh_token_live(std::string_view token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh_tokens.contains(std::string(token));
}

std::vector<std::string> LoopbackAuthService::issued_secrets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issued;
}

void LoopbackAuthService::set_session_shape(SessionShape shape) {
  std::lock_guard lock(impl_->mutex);
  impl_->shape = shape;
}

void LoopbackAuthService::force_reply(const std::string& path, int status, std::string body, int times) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < times; ++i) impl_->forced[path].push_back({status, body});
}

std::vector<LoopbackAuthService::LoggedRequest> LoopbackAuthService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void LoopbackAuthService::attach_to(LoopbackSyncService& sync) {
  sync.set_token_check([this](std::string_view token) { return user_for_access_token(token); });
  sync.set_page_handler([this](std::string_view page, const std::multimap<std::string, std::string>& query) {
    return impl_->hosted_page(page, query);
  });
}

}  // namespace quenvale::test_support
