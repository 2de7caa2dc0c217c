// Entry of the desktop program (start-up so far: profile, panic report, logging).

#include "diagnostics/log_setup.hpp"
#include "diagnostics/panic.hpp"
#include "profile/profile.hpp"
#include "support/log.hpp"

#include "quenvale/build_info.hpp"

#include <unistd.h>

#include <csignal>
#include <mutex>

namespace {

using namespace quenvale;

void run() {
  auto resolved = profile::runtime_profile_from_env();
  if (!resolved.ok()) diagnostics::fatal("resolve quenvale runtime profile", resolved.error());
  const profile::ProfileName profile = std::move(resolved).value();

  std::call_once(diagnostics::PANIC_HOOK,
                 [&] { diagnostics::install_panic_hook(profile.as_str(), build::kVersion); });

  support::log::configure(diagnostics::desktop_log_config());
  support::log::info(support::log::target::kStartup,
                     "Quenvale desktop starting profile={} version={} product={} identifier={} pid={}",
                     profile.as_str(), build::kVersion, "Quenvale", "com.quenvale.desktop", ::getpid());
}

}  // namespace

int main() {
  // A closed stdout or peer socket must not end the program silently.
  std::signal(SIGPIPE, SIG_IGN);
  const bool completed = diagnostics::run_guarded(run);
  support::log::flush();
  return completed ? 0 : 101;
}
