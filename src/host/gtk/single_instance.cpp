/*
 * Lets a later start of the program find the running one over the session bus and ask it to show a
 * window. The running side exports an object, then claims the bus name, asking again until a
 * deadline, and answers calls by running the callbacks it was given. The asking side derives the
 * same object path from the same bus name, sends one call and waits for the reply. Both sides
 * share the path rule and the NoWindow error name, so a change to either affects owner and caller
 * alike.
 */
#include "host/gtk/single_instance.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/sha256.hpp"

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kStartup;

constexpr const char* kApplicationInterface = "org.freedesktop.Application";
constexpr const char* kNoWindowError = "com.quenvale.desktop.Error.NoWindow";
constexpr const char* kQuickCaptureAction = "quick-capture";
// GDBus checks the arguments of an incoming call against this description, so on_method can read
// the action name without testing its type. It must keep matching the tuples built in
// ask_instance_to_show.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' name='action_name' direction='in'/>"
    "<arg type='av' name='parameter' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";
// RequestName's flag and answers (the D-Bus specification).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Turns com.quenvale.desktop.iab12 into /com/quenvale/desktop/iab12, so owner and caller need to
// agree only on the bus name.
std::string object_path_for(const std::string& bus_name) {
  std::string path = "/" + bus_name;
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// GDBus keeps this object's address as the callback data, so the object must not move while its
// registration stands.
class OwnedName final : public InstanceName {
 public:
  OwnedName(GDBusConnection* bus, std::string bus_name) : bus_(bus), bus_name_(std::move(bus_name)) {}
  // The exported object goes first, since its registration points here, and the connection last,
  // since the calls before it need it. Each step is skipped when its part never came about, so a
  // half-built instance can be destroyed too. Releasing the name waits at most a second and
  // ignores a failure.
  ~OwnedName() override {
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (owned_) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }
  OwnedName(const OwnedName&) = delete;
  OwnedName& operator=(const OwnedName&) = delete;

  void on_activate(std::function<void()> show) override { show_ = std::move(show); }
  void on_quick_capture(std::function<void()> show) override { show_quick_capture_ = std::move(show); }

  // Exported before the name is asked for, so whoever finds the name finds the object.
  support::Status export_object() {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node_ == nullptr) return support::make_error("describe the instance object: " + take_message(error));
    static const GDBusInterfaceVTable vtable{&OwnedName::on_method, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, object_path_for(bus_name_).c_str(), node_->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    if (registration_ == 0) return support::make_error("export the instance object: " + take_message(error));
    return {};
  }

  // True when this process now owns the name, false when another one does.
  support::Result<bool> request_name() {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return support::make_error("ask for the instance name: " + take_message(error));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Without queueing, a name held by another process is answered with 3, which gives false here;
    // 4 means this connection had it already. The destructor releases the name only when this is
    // true.
    owned_ = answer == kPrimaryOwner || answer == kAlreadyOwner;
    return owned_;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<OwnedName*>(data);
    const std::function<void()>* show = nullptr;
    if (g_strcmp0(method, "Activate") == 0) {
      log::info(kStartup, "another start of the program asked for the main window");
      show = &self->show_;
    } else if (g_strcmp0(method, "ActivateAction") == 0) {
      const gchar* action = nullptr;
      g_variant_get_child(parameters, 0, "&s", &action);
      if (g_strcmp0(action, kQuickCaptureAction) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such action");
        return;
      }
      log::info(kStartup, "another start of the program asked for Quick Capture");
      show = &self->show_quick_capture_;
    }
    // The callback runs before the reply goes out, so a caller that gets success knows it has
    // returned.
    if (show != nullptr) {
      // Until its windows are up (or while it shows why it could not start) there is none to show.
      if (!*show) {
        g_dbus_method_invocation_return_dbus_error(invocation, kNoWindowError,
                                                   "the running Quenvale has no main window yet");
        return;
      }
      (*show)();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* bus_;
  std::string bus_name_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::function<void()> show_;
  std::function<void()> show_quick_capture_;
};

}  // namespace

// The i keeps the last part of the name from starting with a digit, which D-Bus forbids and a hash
// could do.
std::string instance_bus_name(std::string_view store_identity) {
  return "com.quenvale.desktop.i" + support::sha256_hex(store_identity).substr(0, 16);
}

namespace {

// The connection is shared within the process; the caller gets a reference of its own to release.
support::Result<GDBusConnection*> session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    return support::Error("connect to the session bus: " + take_message(error), support::ErrorKind::unreachable);
  }
  return bus;
}

}  // namespace

support::Result<std::unique_ptr<InstanceName>> own_instance_name(const std::string& bus_name,
                                                                 std::chrono::milliseconds within) {
  QV_TRY(GDBusConnection * bus, session_bus());
  auto name = std::make_unique<OwnedName>(bus, bus_name);
  QV_CHECK(name->export_object());
  // The deadline is tested after a request, so even a wait of zero asks once. Five seconds with
  // pauses of 50 ms allow about a hundred requests. On giving up, the name object is destroyed and
  // the exported object is withdrawn with it.
  const auto give_up = std::chrono::steady_clock::now() + within;
  for (;;) {
    QV_TRY(const bool owned, name->request_name());
    if (owned) return std::unique_ptr<InstanceName>(std::move(name));
    if (std::chrono::steady_clock::now() >= give_up) {
      return support::Error("the instance name stays taken by another process", support::ErrorKind::locked);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

support::Status ask_instance_to_show(const std::string& bus_name, std::chrono::milliseconds within,
                                     InstanceWindow window) {
  QV_TRY(GDBusConnection * bus, session_bus());
  GError* error = nullptr;
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  GVariant* parameters = nullptr;
  if (window == InstanceWindow::quick_capture) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
    // g_variant_new consumes the builders, and the call below takes over the floating tuple, so
    // nothing here frees them.
    parameters = g_variant_new("(sava{sv})", kQuickCaptureAction, &none, &platform_data);
  } else {
    parameters = g_variant_new("(a{sv})", &platform_data);
  }
  // A timeout of -1 would mean GDBus's default, so zero and negative waits become 1 ms. With
  // auto-start off, the bus launches nothing when the name has no owner; the call fails instead.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), object_path_for(bus_name).c_str(), kApplicationInterface,
      window == InstanceWindow::quick_capture ? "ActivateAction" : "Activate", parameters, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(std::max<std::int64_t>(within.count(), 1)), nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    // The error name has to be read before it is stripped from the message. It is null for an
    // error raised locally, such as a timeout, which then counts as other.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool no_window = g_strcmp0(remote, kNoWindowError) == 0;
    g_free(remote);
    // The remote error's name is for programs, not for the user.
    g_dbus_error_strip_remote_error(error);
    return support::Error(take_message(error), no_window ? support::ErrorKind::unavailable : support::ErrorKind::other);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace quenvale::host
