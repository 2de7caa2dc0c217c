#pragma once
// The tray icon with its menu: building it once at start-up and handling
// the user's choices.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop_shell/tray/actions.hpp"
#include "profile/profile.hpp"
#include "support/image/image.hpp"
#include "support/result.hpp"

namespace quenvale::desktop_shell::tray {

using support::Status;

struct TrayMenuItem {
  std::string id;  // empty for the separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct TrayIconRequest {
  std::string id;
  std::optional<std::string> title;
  // The installed icon's name, which the tray host finds in its icon theme;
  // when this program's icon theme lacks it (not installed), `icon` is shown.
  std::string icon_name;
  support::image::Image icon;  // RGBA
  std::vector<TrayMenuItem> menu;
  // Called on the main thread with the chosen item's id.
  std::function<void(const std::string& item_id)> on_menu_event;
};

// The desktop's status-icon service. Main thread only.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  virtual Status build_tray_icon(TrayIconRequest request) = 0;
};

// StatusNotifierItem through libayatana-appindicator. Create on the main
// thread after GTK is initialised; keeps the indicator for its own life.
std::unique_ptr<TrayFacility> make_ayatana_tray_facility();

// The embedded tray icon, a 256 x 256 RGBA PNG.
std::span<const std::uint8_t> tray_icon_png();

// Builds the tray for the profile; every failure is returned (fatal at start-up).
// `actions` stays alive as long as the tray.
Status setup_tray(TrayFacility& facility, const profile::ProfileName& profile,
                  std::shared_ptr<actions::TrayMenuActions> actions);

// Main thread. Failures are logged and printed; unknown ids only warn.
void handle_tray_menu_event(actions::TrayMenuActions& actions, const std::string& item_id);

}  // namespace quenvale::desktop_shell::tray
