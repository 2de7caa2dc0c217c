/*
 * Tracks whether a status icon would be visible, by asking the StatusNotifier watcher on the
 * session bus. The constructor asks once and blocks for the answer, then subscribes to signals and
 * to the watcher's name. Each later event leads to one shared step that updates the flag and
 * reports real changes. Signals serve only as a prompt to ask again, so their contents are not
 * interpreted.
 */
#include "desktop_shell/tray/tray_host.hpp"

#include <gio/gio.h>

#include <functional>
#include <vector>

#include "support/log.hpp"

namespace quenvale::desktop_shell::tray {
namespace {

namespace log = support::log;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// A watcher with no host registered shows nothing: its name alone is not a tray.
bool host_registered(GDBusConnection* bus) {
  // Blocks for up to 5000 ms. The flag keeps the bus from starting a watcher merely to answer, and
  // any error or timeout counts as no host.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  // Unpacking the variant gives a new reference to the inner value, so both it and the reply must
  // be released.
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// Registers its own address with the bus as callback data, which is why it cannot be copied and
// why the destructor removes each registration.
class BusTrayHostWatch final : public TrayHostWatch {
 public:
  BusTrayHostWatch() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) {
      log::warn(log::target::kTray, "no session bus: no tray host can show the tray");
      // Leaves the watch id at 0 and the subscriptions empty, so the object reports false from
      // then on and the destructor has nothing to undo.
      return;
    }
    // Asked at once, so a close right after start-up already knows.
    present_ = host_registered(bus_);
    log::info(log::target::kTray, "tray host present={}", present_.load());
    // A host that registers or leaves later says so in a signal or a property change.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kWatcherName, kWatcherInterface, signal,
                                                                  kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  &on_signal, this, nullptr));
    }
    // The last string filters on the first signal argument, the interface whose properties
    // changed, so changes to other interfaces do not cause a query.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kWatcherName, "org.freedesktop.DBus.Properties",
                                                                "PropertiesChanged", kWatcherPath, kWatcherInterface,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr));
    // Also reports the name's current state once the main loop runs, which catches a watcher that
    // appeared between the first query and this call.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_appeared,
                                            &on_vanished, this, nullptr);
  }
  ~BusTrayHostWatch() override {
    // The registrations are removed before the connection reference they depend on is released.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  BusTrayHostWatch(const BusTrayHostWatch&) = delete;
  BusTrayHostWatch& operator=(const BusTrayHostWatch&) = delete;

  [[nodiscard]] bool present() const override { return present_.load(); }
  // Only stores the callback and does not call it with the current state; read present() for that.
  void on_change(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

 private:
  static void on_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    // A watcher can own its name before any host registers, so its arrival prompts a query and is
    // not itself taken as presence.
    static_cast<BusTrayHostWatch*>(data)->change(host_registered(bus));
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // With no owner for the name there is nobody to ask, so the answer is false without a bus
    // call.
    static_cast<BusTrayHostWatch*>(data)->change(false);
  }
  static void on_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    static_cast<BusTrayHostWatch*>(data)->change(host_registered(bus));
  }
  // Main thread (the bus's callbacks run in the main context).
  void change(bool present) {
    // Exchange stores the new value and returns the old one. One host registering may trigger both
    // a signal and a property change; the second finds true already stored and stops here, so the
    // callback runs once.
    if (present_.exchange(present) == present) return;
    log::info(log::target::kTray, "tray host present={}", present);
    if (changed_) changed_(present);
  }

  GDBusConnection* bus_ = nullptr;
  // Atomic because present() may be read from other threads while the main thread updates it.
  std::atomic<bool> present_{false};
  guint watch_ = 0;
  std::vector<guint> subscriptions_;
  std::function<void(bool)> changed_;
};

}  // namespace

std::unique_ptr<TrayHostWatch> watch_tray_host() { return std::make_unique<BusTrayHostWatch>(); }

}  // namespace quenvale::desktop_shell::tray
