/*
 * Shows the native file chooser and the message box for a failed start. show_file_dialog returns
 * without an answer when called off the main thread or on it: run_on_main builds the chooser, its
 * response signal collects the paths, and spawn_task passes them to the callback. A cancelled
 * dialog answers with an empty list. show_startup_failure uses no host state; it opens the display
 * itself and blocks until the box is closed.
 */
#include "host/gtk/host_impl.hpp"

#include "support/env.hpp"

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kHost;

}  // namespace

void GtkHost::show_file_dialog(FileDialogRequest request, FileDialogCallback done) {
#ifdef QUENVALE_AUTOMATION
  if (impl_->options.automation) {
    // With automation on, this variable replaces the dialog: its paths are split at colons and
    // empty parts are dropped, so "/a::/b" gives "/a" and "/b". The answer still goes through
    // spawn_task, as a real dialog's does.
    if (const auto scripted = support::env_raw("QV_INVOKE_DIALOG_PATHS")) {
      std::vector<std::filesystem::path> chosen;
      std::string_view rest(*scripted);
      while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        if (!part.empty()) chosen.emplace_back(part);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
      // Only open_files may answer with several paths; for the other kinds "/a:/b" is cut to "/a".
      if (request.kind != FileDialogKind::open_files && chosen.size() > 1) chosen.resize(1);
      spawn_task([done = std::move(done), chosen = std::move(chosen)]() mutable { done(std::move(chosen)); });
      return;
    }
  }
#endif
  // The callback passes through the main-thread work, the signal's data and the task, so all of
  // them share one copy.
  auto shared_done = std::make_shared<FileDialogCallback>(std::move(done));
  Impl* impl = impl_.get();
  run_on_main([this, impl, request = std::move(request), shared_done] {
    GtkWindow* parent = nullptr;
    // If no window has that label, the dialog opens without a parent.
    if (auto* w = impl->find(request.parent_label)) parent = GTK_WINDOW(w->window);
    const bool save = request.kind == FileDialogKind::save_file;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogKind::open_files ? TRUE : FALSE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    }
    // Without a folder of its own the chooser would open in the program's
    // working folder, which means nothing to the user; the home folder does.
    gtk_file_chooser_set_current_folder(chooser,
                                        request.start_folder ? request.start_folder->c_str() : g_get_home_dir());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // Patterns are case-sensitive; match every case of the extension.
        std::string pattern = "*.";
        // Each letter becomes a set of both cases: "mp4" gives "*.[mM][pP]4". Digits and bytes
        // outside ASCII have no second case here and go in unchanged.
        for (char c : ext) {
          const char lo = static_cast<char>(g_ascii_tolower(c));
          const char up = static_cast<char>(g_ascii_toupper(c));
          if (lo == up) {
            pattern.push_back(c);
          } else {
            pattern += {'[', lo, up, ']'};
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    struct Pending {
      GtkHost* host;
      std::shared_ptr<FileDialogCallback> done;
    };
    // Owned by the response handler, which frees it; the host pointer inside means the host must
    // outlive the open dialog.
    auto* pending = new Pending{this, shared_done};
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          std::vector<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n != nullptr; n = n->next) {
              chosen.emplace_back(static_cast<const char*>(n->data));
            }
            // Both the list and the names in it belong to the caller; the paths above hold their
            // own copies.
            g_slist_free_full(names, g_free);
          }
          auto done_fn = p->done;
          p->host->spawn_task([done_fn, chosen = std::move(chosen)]() mutable { (*done_fn)(std::move(chosen)); });
          // The reference from gtk_file_chooser_native_new is kept until the response, because no
          // window owns a native dialog and releasing it sooner would end it.
          g_object_unref(d);
        }),
        pending);
    // This does not wait: the response comes later from the main loop.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

void GtkHost::show_startup_failure(const std::vector<std::string>& arguments, const std::string& text) {
  // Without a display nothing can be shown, and the caller is not told.
  if (!open_display(arguments).ok()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "Quenvale could not start");
  // The text goes in as an argument, never as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quenvale could not start");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  log::info(kHost, "start-up failure shown in a dialog");
  // Runs a loop of its own, so the box works although gtk_main has not started.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace quenvale::host
