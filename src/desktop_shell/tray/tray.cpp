/*
 * Assembles the tray from the fixed menu table, the embedded icon and the profile's identity, then
 * hands the whole request to the facility. Later, a chosen item's id comes back through the
 * request's callback and is matched against the same table's ids to run one action. Setup returns
 * its failures to the caller, whereas event handling ends them in the log and on stderr, since a
 * menu callback has no caller to answer.
 */
#include "desktop_shell/tray/tray.hpp"

#include "desktop_shell/tray/menu_spec.hpp"
#include "host/gtk/gtk_host.hpp"
#include "support/log.hpp"

namespace quenvale::desktop_shell::tray {

namespace log = support::log;
using menu_spec::kTrayMenuItems;
using menu_spec::TrayMenuItemKind;

Status setup_tray(TrayFacility& facility, const profile::ProfileName& profile,
                  std::shared_ptr<actions::TrayMenuActions> actions) {
  const auto target = log::target::kTray;
  for (const auto& item : kTrayMenuItems)
    log::debug(target, "tray menu spec id={} label={} enabled={} kind={}", item.id, item.label, item.enabled,
               menu_spec::to_string(item.kind));

  const auto png = tray_icon_png();
  auto icon = support::image::decode_png(png);
  if (!icon) {
    log::error(target, "tray icon decode failed error={}", icon.error().full());
    // Without a decoded icon the facility is not called at all, even where an installed icon could
    // have been used.
    return std::move(icon).error();
  }
  log::debug(target, "tray icon decoded successfully bytes={}", png.size());

  const auto identity = menu_spec::tray_icon_identity_for_profile(profile.as_str());
  const std::string title_text = identity.title.value_or("<none>");
  log::info(target, "Quenvale tray identity resolved profile={} id={} title={}", profile.as_str(), identity.id,
            title_text);
  log::debug(target, "tray menu install mode delayed={}", false);

  TrayIconRequest request;
  // Identity is copied, not moved, because the log lines after the build still need it.
  request.id = identity.id;
  request.title = identity.title;
  request.icon_name = host::kApplicationId;
  request.icon = support::image::to_rgba(*icon);
  for (const auto& item : kTrayMenuItems) {
    // The separator's table id is dropped here, so the facility receives an empty one.
    if (item.kind == TrayMenuItemKind::separator)
      request.menu.push_back(TrayMenuItem{"", "", false, true});
    else
      request.menu.push_back(TrayMenuItem{std::string(item.id), std::string(item.label), item.enabled, false});
  }
  // The callback takes shared ownership of the actions, keeping them alive for as long as the
  // facility holds it.
  request.on_menu_event = [actions = std::move(actions)](const std::string& item_id) {
    handle_tray_menu_event(*actions, item_id);
  };

  auto built = facility.build_tray_icon(std::move(request));
  if (!built) {
    log::error(target, "Quenvale tray icon build failed id={} profile={} error={}", identity.id, profile.as_str(),
               built.error().full());
    return built;
  }
  log::info(target, "Quenvale tray icon built successfully id={} profile={} title={}", identity.id, profile.as_str(),
            title_text);
  return {};
}

void handle_tray_menu_event(actions::TrayMenuActions& actions, const std::string& item_id) {
  const auto target = log::target::kTray;
  log::debug(target, "tray menu event received id={}", item_id);
  // A default Status means success. Quitting returns nothing, so it leaves this value in place and
  // is logged as handled.
  Status outcome;
  if (item_id == menu_spec::kOpenQuenvale) {
    outcome = actions.show_main_window();
  } else if (item_id == menu_spec::kQuickCapture) {
    log::info(target, "show quick capture requested");
    outcome = actions.show_quick_capture();
  } else if (item_id == menu_spec::kQuitQuenvale) {
    log::info(target, "quit requested from tray");
    actions.quit();
  } else {
    log::warn(target, "tray menu action ignored id={}", item_id);
    // Returns early so that an unknown id is not also logged as handled.
    return;
  }
  if (!outcome) {
    const std::string chain = outcome.error().full();
    log::error(target, "tray menu action failed id={} error={}", item_id, chain);
    log::to_stderr("Quenvale tray action failed: " + chain);
    return;
  }
  log::info(target, "tray menu action handled id={}", item_id);
}

}  // namespace quenvale::desktop_shell::tray
