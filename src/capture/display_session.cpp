/*
 * Judges the session from two environment values, where either one is enough to call it Wayland.
 */
#include "capture/display_session.hpp"

#include "support/env.hpp"

namespace quenvale::capture {

bool is_wayland_session(const std::optional<std::string>& session_type,
                        const std::optional<std::string>& wayland_display) {
  if (session_type && *session_type == "wayland") return true;
  // An empty value counts as unset. A session type of `x11` does not override a `WAYLAND_DISPLAY`
  // of `wayland-0`.
  return wayland_display && !wayland_display->empty();
}

bool wayland_session() {
  return is_wayland_session(support::env_raw("XDG_SESSION_TYPE"), support::env_raw("WAYLAND_DISPLAY"));
}

std::optional<std::string> screen_capture_unavailable() {
  if (wayland_session()) return "Screenshots cannot be taken in a Wayland session";
  return std::nullopt;
}

}  // namespace quenvale::capture
