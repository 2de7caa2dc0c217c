/*
 * Turns file drags from other programs into "enter", "over", "leave" and "drop" events for the
 * page. The window's record carries the state between signals: drag_active from the first motion
 * to the leave or drop, dropping from the drop until its data arrives, and the last position. A
 * drop takes two steps, as on_drag_drop only asks for the data and on_drag_data reports the paths.
 */
#include "host/gtk/host_impl.hpp"

#include "host/uri.hpp"

namespace quenvale::host {

bool GtkHost::Impl::is_external_file_drag(GtkWidget* widget, GdkDragContext* context) {
  // GTK knows the source widget only for drags that began inside this program.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  (void)widget;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void GtkHost::Impl::deliver_drag(Window& w, std::string_view type, const std::vector<std::filesystem::path>& paths) {
  // The position is the stored one, so a "leave" repeats that of the last motion.
  deliver_to_view(w, std::string(kDragDropEvent),
                  std::make_shared<const std::string>(drag_drop_payload(type, paths, w.drag_x, w.drag_y)));
}

gboolean GtkHost::Impl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                       gpointer data) {
  auto* w = static_cast<Window*>(data);
  // FALSE leaves other drags, such as selected text, to the remaining handlers.
  if (!is_external_file_drag(widget, context)) return FALSE;
  w->drag_x = x;
  w->drag_y = y;
  w->impl->deliver_drag(*w, w->drag_active ? "over" : "enter", {});
  w->drag_active = true;
  // Tells the source that a drop here would be taken, as a copy.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkHost::Impl::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->drag_active) return;
  // GTK sends a leave just before every drop; only a leave without a drop is one.
  Impl* impl = w->impl;
  std::string label = w->label;
  // Deferred so that a drop following the leave can set `dropping` first, which cancels this
  // report. The window is looked up again by label because it may have closed in between.
  post([impl, label] {
    Window* win = impl->find(label);
    if (win == nullptr || win->dropping || !win->drag_active) return;
    win->drag_active = false;
    impl->deliver_drag(*win, "leave", {});
  });
}

gboolean GtkHost::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                     gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!is_external_file_drag(widget, context)) return FALSE;
  w->dropping = true;
  w->drag_x = x;
  w->drag_y = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkHost::Impl::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                 guint, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Data that no drop of ours asked for is left alone.
  if (!w->dropping) return;
  w->dropping = false;
  w->drag_active = false;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  std::vector<std::filesystem::path> paths;
  if (bytes != nullptr && length > 0) {
    paths =
        paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  }
  // Sent even when no path could be read, so the page still learns that the drag is over.
  w->impl->deliver_drag(*w, "drop", paths);
  // The drop counts as successful, and FALSE tells the source not to delete its files.
  gtk_drag_finish(context, TRUE, FALSE, time);
  // Keeps the web view's own handler from processing the same drop again.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace quenvale::host
