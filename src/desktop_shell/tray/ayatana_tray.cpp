// The tray on libayatana-appindicator: a StatusNotifierItem whose menu is a
// GtkMenu exported over D-Bus.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_shell/tray/tray.hpp"
#include "host/gtk/gtk_host.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::desktop_shell::tray {
namespace {

// The indicator reads its icon from a file: write it under the user's
// runtime folder (private to the user), whole or not at all.
support::Result<std::filesystem::path> write_icon_file(const std::string& id, const support::image::Image& icon) {
  auto png = support::image::encode_png(icon);
  if (!png) return std::move(png).error().context("encode tray icon");
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "quenvale";
  // A folder left by an earlier run is accepted: EEXIST is the one mkdir failure that does not
  // stop the write.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return support::make_error("create tray icon folder: " + support::errno_text(errno));
  const std::filesystem::path final_path = folder / (id + ".png");
  // The temporary file sits in the same folder because rename replaces a file atomically only
  // within one file system. The process id in its name keeps two running processes with the same
  // tray id from writing into one temporary file.
  const std::filesystem::path temp_path = folder / ("." + id + ".png.tmp-" + std::to_string(::getpid()));
  // O_TRUNC clears leftovers from a run that had the same process id, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  support::UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return support::make_error("write tray icon: " + support::errno_text(errno));
  std::size_t written = 0;
  while (written < png->size()) {
    // A write may take fewer bytes than asked. If 4096 of 5000 are accepted, the next round starts
    // at offset 4096 and asks for the remaining 904.
    const ssize_t n = ::write(fd.get(), png->data() + written, png->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is saved before unlink, which may change errno. A write that returns 0 sets no
      // errno, so EIO is reported for it.
      const std::string reason = support::errno_text(n < 0 ? errno : EIO);
      ::unlink(temp_path.c_str());
      return support::make_error("write tray icon: " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  // Closing comes before the rename because some file systems report a failed write only at close.
  // If it fails, the rename is skipped and the file under the final name stays as it was.
  const int closed = fd.close();
  if (closed != 0 || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const std::string reason = support::errno_text(closed != 0 ? closed : errno);
    ::unlink(temp_path.c_str());
    return support::make_error("write tray icon: " + reason);
  }
  return final_path;
}

// Owns one reference each to the indicator and its menu, plus the handler for chosen items. The
// menu items' signals carry a raw pointer to this object, so it must outlive any activation they
// can still emit.
class AyatanaTray final : public TrayFacility {
 public:
  ~AyatanaTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
  }

  Status build_tray_icon(TrayIconRequest request) override {
    if (indicator_ != nullptr) return support::make_error("the tray icon is already built");
    // With an installed icon nothing is written to disk; otherwise the pixels go to a file before
    // any GTK object is created, so a failed write leaves no menu behind.
    const bool installed = !request.icon_name.empty() && host::GtkHost::icon_installed(request.icon_name);
    std::optional<std::filesystem::path> icon_file;
    if (!installed) {
      auto written = write_icon_file(request.id, request.icon);
      if (!written) return std::move(written).error();
      icon_file = std::move(written).value();
    }

    handler_ = std::move(request.on_menu_event);
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return support::make_error("create tray menu");
    // A new widget has a floating reference. Sinking it makes this object a real owner, which the
    // unref in the destructor balances.
    menu_ = GTK_WIDGET(g_object_ref_sink(menu));
    for (const auto& item : request.menu) {
      GtkWidget* widget =
          item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (widget == nullptr) return support::make_error("create tray menu item " + item.id);
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (!item.separator) {
        // Each item gets its own copy of the id, freed with the widget, because the request is
        // destroyed when this call ends. Separators get neither id nor signal, so they never reach
        // the handler.
        g_object_set_data_full(G_OBJECT(widget), "quenvale-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&AyatanaTray::on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    // Items stay invisible in the exported menu unless shown before handing it over.
    gtk_widget_show_all(menu_);

    if (installed) {
      indicator_ =
          app_indicator_new(request.id.c_str(), request.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    } else {
      const std::string folder = icon_file->parent_path().string();
      // The indicator wants a name without its extension, looked up in the folder given beside it:
      // "quenvale-tray-dev.png" becomes "quenvale-tray-dev".
      const std::string icon_name = icon_file->stem().string();
      // The indicator looks for its theme path in the icon theme's search path
      // and, when it is missing, reads past the end of that list (a fault in the
      // library); found there, the lookup stops in bounds.
      add_icon_search_path(folder);
      indicator_ = app_indicator_new_with_path(request.id.c_str(), icon_name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    }
    if (indicator_ == nullptr) return support::make_error("create tray indicator");
    // A new indicator starts passive, which hides it, until its status is set to active.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (request.title) {
      const char* title = request.title->c_str();
      // The second text is the guide from which a panel can reserve width; as the label does not
      // change here, the same text serves for both.
      app_indicator_set_label(indicator_, title, title);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    return {};
  }

 private:
  static void add_icon_search_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    // Compares exact strings and stops at the first match, so the folder is appended once however
    // often this runs in the process.
    for (gint i = 0; i < count && !present; ++i) present = folder == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
  }

  // Runs when an item is chosen: reads the id stored on the widget and passes it to the handler,
  // doing nothing if either is absent.
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<AyatanaTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quenvale-item-id"));
    if (id != nullptr && self->handler_) self->handler_(id);
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)> handler_;
};

}  // namespace

std::unique_ptr<TrayFacility> make_ayatana_tray_facility() { return std::make_unique<AyatanaTray>(); }

}  // namespace quenvale::desktop_shell::tray
