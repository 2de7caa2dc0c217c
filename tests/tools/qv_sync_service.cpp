// qv-sync-service: the project's loopback sync service as a program, for
// trying Cloud Sync by hand on one machine. Point the desktop program at it:
//
//   qv-sync-service --port 8787 --token TOKEN=USER_ID
//   export QUENVALE_SYNC_API_BASE_URL=http://127.0.0.1:8787/functions/v1
//   export QUENVALE_SUPABASE_URL=http://127.0.0.1:<auth port> QUENVALE_SUPABASE_PUBLISHABLE_KEY=<key>
//   quenvale-desktop
//
// --auth also runs the loopback authentication service (on --auth-port, else a
// port the system picks) with the accounts of --user EMAIL=PASSWORD; the sync
// service then takes its access tokens, and the hosted sign-in page signs the
// browser in as the first account. --confirm-sign-ups makes new accounts wait
// for an e-mail confirmation. The lines printed at start name the values to export.
//
// --jwt-sub accepts any bearer token that is a JWT and takes the user from its
// "sub" claim (signatures are not checked: this is a test tool on loopback).
// It serves 127.0.0.1 only and runs until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/auth_service.hpp"
#include "fakes/sync_service.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"

namespace {

std::optional<std::string> jwt_subject(std::string_view token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  std::string payload(token.substr(first + 1, second - first - 1));
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  auto bytes = quenvale::support::base64url_decode_nopad(payload);
  if (!bytes.ok()) return std::nullopt;
  auto claims = quenvale::support::json::parse(std::string(bytes->begin(), bytes->end()));
  if (!claims.ok() || !claims->is_object() || !claims->contains("sub") || !(*claims)["sub"].is_string()) {
    return std::nullopt;
  }
  return (*claims)["sub"].get<std::string>();
}

int usage() {
  std::fprintf(stderr,
               "usage: qv-sync-service [--port N] [--page-size N] [--token TOKEN=USER_ID]... [--jwt-sub]\n"
               "                       [--auth [--auth-port N] [--user EMAIL=PASSWORD]... [--confirm-sign-ups]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quenvale::test_support::LoopbackSyncService::Options options;
  std::vector<std::pair<std::string, std::string>> tokens;
  bool jwt_sub = false;
  bool with_auth = false;
  bool confirm_sign_ups = false;
  quenvale::test_support::LoopbackAuthService::Options auth_options;
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--auth") {
      with_auth = true;
    } else if (arg == "--confirm-sign-ups") {
      confirm_sign_ups = true;
    } else if (arg == "--auth-port") {
      const char* value = next();
      if (value == nullptr) return usage();
      const long n = std::strtol(value, nullptr, 10);
      if (n < 0 || n > 65535) return usage();
      auth_options.port = static_cast<int>(n);
    } else if (arg == "--user") {
      const char* value = next();
      if (value == nullptr) return usage();
      const std::string pair = value;
      const auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return usage();
      users.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--port" || arg == "--page-size") {
      const char* value = next();
      if (value == nullptr) return usage();
      const long n = std::strtol(value, nullptr, 10);
      if (n < 0 || (arg == "--port" && n > 65535) || (arg == "--page-size" && n == 0)) return usage();
      if (arg == "--port") {
        options.port = static_cast<int>(n);
      } else {
        options.page_size = static_cast<std::size_t>(n);
      }
    } else if (arg == "--token") {
      const char* value = next();
      if (value == nullptr) return usage();
      const std::string pair = value;
      const auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return usage();
      tokens.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--jwt-sub") {
      jwt_sub = true;
    } else {
      return usage();
    }
  }

  // Wait for the interrupt on this thread; the server's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!with_auth && (!users.empty() || confirm_sign_ups || auth_options.port != 0)) return usage();
  // The auth service decides which tokens are live; a JWT of any signer would bypass it.
  if (with_auth && jwt_sub) return usage();
  quenvale::test_support::LoopbackAuthService auth(auth_options);
  quenvale::test_support::LoopbackSyncService service(options);
  for (auto& [token, user] : tokens) service.add_token(token, user);
  if (jwt_sub) {
    const auto& table = tokens;
    service.set_token_check([table](std::string_view token) -> std::optional<std::string> {
      for (const auto& [t, user] : table) {
        if (t == token) return user;
      }
      return jwt_subject(token);
    });
  }
  try {
    if (with_auth) {
      auth.start();
      for (const auto& [email, password] : users) auth.add_user(email, password);
      if (!users.empty()) auth.set_browser_user(users.front().first);
      auth.set_confirm_sign_ups(confirm_sign_ups);
      // Tokens of the table above still count beside the auth service's own.
      auth.attach_to(service);
      if (!tokens.empty()) {
        service.set_token_check([table = tokens, &auth](std::string_view token) -> std::optional<std::string> {
          for (const auto& [t, user] : table) {
            if (t == token) return user;
          }
          return auth.user_for_access_token(token);
        });
      }
    }
    service.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("Loopback sync service listening base_url=%s\n", service.base_url().c_str());
  if (with_auth) {
    std::printf("Loopback auth service listening supabase_url=%s publishable_key=%s\n", auth.origin().c_str(),
                auth.client_key().c_str());
  }
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  service.stop();
  auth.stop();
  return 0;
}
