#pragma once
// Whether this process runs in a Wayland session. There an X11 connection
// reaches XWayland only: key grabs fire only while one of its windows has
// focus, and its root window holds no picture of the screen.

#include <optional>
#include <string>

namespace quenvale::capture {

// From the values of XDG_SESSION_TYPE and WAYLAND_DISPLAY (nullopt when unset).
bool is_wayland_session(const std::optional<std::string>& session_type,
                        const std::optional<std::string>& wayland_display);
// The same from this process's environment.
bool wayland_session();

// Why screenshots cannot be taken in this session, in words for the person;
// none when they can.
std::optional<std::string> screen_capture_unavailable();

}  // namespace quenvale::capture
