#include "capture/display_session.hpp"

#include <cstdlib>

namespace quenvale::capture {

bool is_wayland_session(const std::optional<std::string>& session_type,
                        const std::optional<std::string>& wayland_display) {
  if (session_type && *session_type == "wayland") return true;
  return wayland_display && !wayland_display->empty();
}

bool wayland_session() {
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return is_wayland_session(read("XDG_SESSION_TYPE"), read("WAYLAND_DISPLAY"));
}

}  // namespace quenvale::capture
