#include "desktop_shell/tray/tray_host.hpp"

#include <gio/gio.h>

#include "support/log.hpp"

namespace quenvale::desktop_shell::tray {
namespace {

namespace log = support::log;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class BusTrayHostWatch final : public TrayHostWatch {
 public:
  BusTrayHostWatch() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
      log::warn(log::target::kTray, "no session bus: no tray host can show the tray");
      return;
    }
    // Asked at once, so a close right after start-up already knows.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      present_ = owned != FALSE;
    }
    log::info(log::target::kTray, "tray host present={}", present_.load());
    watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_appeared,
                                            &on_vanished, this, nullptr);
    g_object_unref(bus);
  }
  ~BusTrayHostWatch() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
  }
  BusTrayHostWatch(const BusTrayHostWatch&) = delete;
  BusTrayHostWatch& operator=(const BusTrayHostWatch&) = delete;

  [[nodiscard]] bool present() const override { return present_.load(); }

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<BusTrayHostWatch*>(data)->change(true);
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<BusTrayHostWatch*>(data)->change(false);
  }
  void change(bool present) {
    if (present_.exchange(present) != present) log::info(log::target::kTray, "tray host present={}", present);
  }

  std::atomic<bool> present_{false};
  guint watch_ = 0;
};

}  // namespace

std::unique_ptr<TrayHostWatch> watch_tray_host() { return std::make_unique<BusTrayHostWatch>(); }

}  // namespace quenvale::desktop_shell::tray
