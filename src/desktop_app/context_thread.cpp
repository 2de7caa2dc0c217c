/*
 * Runs a context builder on a thread of its own, with a stack size the caller's thread need not
 * have, and waits for it. The job record lives on the caller's stack and carries the builder in
 * and the result out; the join comes before any read of it, so no lock is needed.
 */
#include "desktop_app/context_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/log.hpp"

namespace quenvale::desktop_app {

namespace {

struct ContextJob {
  const std::function<web_config::ApplicationContext()>* build = nullptr;
  std::optional<web_config::ApplicationContext> context;
  bool panicked = false;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  ::pthread_setname_np(::pthread_self(), "gen-context");
  // An exception leaving a thread's start routine would end the process, so it becomes a flag for
  // the joining side.
  try {
    job->context.emplace((*job->build)());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

support::Result<web_config::ApplicationContext> build_context_on_thread(
    const std::function<web_config::ApplicationContext()>& build) {
  ContextJob job;
  job.build = &build;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return support::make_error("unable to create thread with 8MiB stack");
  const int sized = ::pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  // Both calls return their error number, so a refused stack size skips creation and shares the
  // failure path below.
  const int created = sized == 0 ? ::pthread_create(&thread, &attr, &run_context_job, &job) : sized;
  ::pthread_attr_destroy(&attr);
  if (created != 0) {
    return support::make_error(support::errno_text(created)).context("unable to create thread with 8MiB stack");
  }
  if (const int joined = ::pthread_join(thread, nullptr); joined != 0) {
    return support::make_error(fmt::format("join generated context thread: {}", support::errno_text(joined)));
  }
  if (job.panicked || !job.context) {
    support::log::error(support::log::target::kStartup, "generated application context panicked during creation");
    support::log::to_stderr("generated application context panicked during creation");
    // `_Exit` runs no destructors or exit handlers, so the log is flushed first.
    support::log::flush();
    std::_Exit(101);
  }
  return std::move(*job.context);
}

}  // namespace quenvale::desktop_app
