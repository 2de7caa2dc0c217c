#pragma once
// Builds the compiled-in application context on a thread of its own with an
// 8 MiB stack and waits for it.

#include <cstddef>
#include <functional>

#include "support/result.hpp"
#include "web_config/generated_context.hpp"

namespace quenvale::desktop_app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// A failure to start or join the thread is returned ("unable to create
// thread with 8MiB stack", "join generated context thread: ..."). When
// `build` throws, one line goes to standard error and the process ends with
// status 101; nothing else runs.
support::Result<web_config::ApplicationContext> build_context_on_thread(
    const std::function<web_config::ApplicationContext()>& build);

}  // namespace quenvale::desktop_app
