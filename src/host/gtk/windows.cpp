/*
 * Builds the application's windows, each a GTK toplevel with a notice bar above a web view, and
 * handles their events until they are destroyed. The public GtkHost methods pass their work to
 * on_main_status or on_main_wait and, for an existing window, look it up by label inside that
 * work. A Window lives on the heap in the windows map and the signal handlers hold its raw
 * address, so it must stay there until on_destroy erases it. Handlers leave state for later steps:
 * the last press starts a drag, and the reload time limits further reloads.
 */
#include "host/gtk/host_impl.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kHost;

}  // namespace

// False for an operation that is not one of the window actions.
bool GtkHost::Impl::window_operation(Window& w, std::string_view operation) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (operation == "plugin:window|start_dragging") {
    // A drag needs the button, root position and time of a real press, which on_button_press
    // recorded. Zero means that none has been seen, and the request is then accepted without
    // effect.
    if (w.press_button != 0) {
      gtk_window_begin_move_drag(win, static_cast<gint>(w.press_button), w.press_x, w.press_y, w.press_time);
    }
  } else if (operation == "plugin:window|minimize") {
    gtk_window_iconify(win);
  } else if (operation == "plugin:window|toggle_maximize" || operation == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (operation == "plugin:window|close") {
    // Goes through delete-event, so the close rule of the shell applies.
    gtk_window_close(win);
  } else {
    return false;
  }
  return true;
}

// TRUE keeps the window; without a handler it is destroyed. The handler is copied under the lock
// and called outside it, so it may take its time or set another handler without blocking on this
// mutex.
gboolean GtkHost::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  CloseRequestHandler handler;
  {
    std::lock_guard lock(w->impl->handlers_mutex);
    handler = w->impl->close_handler;
  }
  const bool keep = handler && handler(w->label);
  return keep ? TRUE : FALSE;
}

// What was kept for this label goes with the window, so a later window with the same label does
// not inherit it.
void GtkHost::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl* impl = w->impl;
  std::string label = w->label;
  impl->parcels.drop_owner(label);
  if (impl->options.staged_drafts) impl->options.staged_drafts->drop_owner(label);
  // Erasing frees `w`; nothing may touch it afterwards.
  impl->windows.erase(impl->windows.find(label));
}

gboolean GtkHost::Impl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GTK reports a double click also as GDK_2BUTTON_PRESS, which is left out here. FALSE lets the
  // view handle the press as usual.
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    w->press_button = event->button;
    w->press_x = static_cast<gint>(event->x_root);
    w->press_y = static_cast<gint>(event->y_root);
    w->press_time = event->time;
  }
  return FALSE;
}

gboolean GtkHost::Impl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A response decision is of another class, so it has to leave before the navigation cast below.
  // FALSE leaves a decision to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  // A request for a new window comes with another type, so it is refused even when it points into
  // the application.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(target, kAppOrigin)) {
    return FALSE;
  }
  log::warn(kHost, "refused navigation away from the application label={} uri={}", w->label, escape_for_log(target));
  (void)view;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page whose web process ended (crashed, or over its memory limit) stays
// blank: load it again, but not in a loop when the new process ends at once.
// Either way the window says so above the page.
void GtkHost::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  const gint64 now = g_get_monotonic_time();
  // Zero means never reloaded. The first crash reloads and stores the time; another within
  // kReloadPause of it leaves the page blank, while one after that reloads and starts the pause
  // afresh.
  const bool again_soon = w->reloaded_at != 0 && now - w->reloaded_at < kReloadPause;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log::error(kHost, "web process {} label={}; the page stays blank", why, w->label);
    return;
  }
  if (again_soon) {
    log::error(kHost, "web process {} label={}; the page stays blank", why, w->label);
    show_notice(*w, fmt::format("The page stopped again: its web process {}. Quit Quenvale and start it again.", why));
    return;
  }
  log::warn(kHost, "web process {} label={}; loading the page again", why, w->label);
  w->reloaded_at = now;
  // Loads the page the window was created with, not the address the view last had.
  webkit_web_view_load_uri(view, w->page.c_str());
  show_notice(*w, fmt::format("The page stopped (its web process {}) and was loaded again.", why));
}

// A window has a single bar, so a new notice replaces the old one together with its button. An
// empty notice_event marks a notice without a button, and the response handler relies on that; a
// payload left from before is then not read.
void GtkHost::Impl::show_notice(Window& w, const std::string& text, const Host::NoticeButton* button) {
  gtk_label_set_text(GTK_LABEL(w.notice_text), text.c_str());
  if (button != nullptr) {
    gtk_button_set_label(GTK_BUTTON(w.notice_button), button->label.c_str());
    w.notice_event = button->event;
    w.notice_payload = button->payload_json;
    gtk_widget_show(w.notice_button);
  } else {
    w.notice_event.clear();
    gtk_widget_hide(w.notice_button);
  }
  gtk_widget_show(w.notice);
}

namespace {
// Positive, because GTK's own responses, such as that of the close button, are negative.
constexpr gint kNoticeButtonResponse = 1;
}  // namespace

// The bar itself stays hidden until show_notice. Its label is shown now, since showing the bar
// does not show its children.
void GtkHost::Impl::new_notice(Window& w) {
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  w.notice_text = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(w.notice_text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(w.notice_text), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), w.notice_text);
  gtk_widget_show(w.notice_text);
  // GTK shows a button it adds, so it is hidden until a notice brings one.
  w.notice_button = gtk_info_bar_add_button(GTK_INFO_BAR(bar), "", kNoticeButtonResponse);
  gtk_widget_hide(w.notice_button);
  g_signal_connect(bar, "response", G_CALLBACK(+[](GtkInfoBar* b, gint response, gpointer data) {
                     auto* window = static_cast<Window*>(data);
                     gtk_widget_hide(GTK_WIDGET(b));
                     if (response != kNoticeButtonResponse || window->notice_event.empty()) return;
                     log::info(kHost, "notice button pressed label={} event={}", window->label, window->notice_event);
                     window->impl->deliver_to_pages(window->notice_event,
                                                    std::make_shared<const std::string>(window->notice_payload));
                   }),
                   &w);
  w.notice = bar;
}

void GtkHost::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // What the page before had not fetched, the new one will never ask for.
  if (event == WEBKIT_LOAD_STARTED) {
    w->impl->parcels.drop_owner(w->label);
    if (w->impl->options.staged_drafts) w->impl->options.staged_drafts->drop_owner(w->label);
    w->keys.page_loading();
  }
  if (event == WEBKIT_LOAD_FINISHED) log::info(kHost, "page loaded label={}", w->label);
}

gboolean GtkHost::Impl::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GTK's event lasts only for this call, so the hold gets a copy. A held key returns TRUE, which
  // stops it from reaching the view now.
  return w->keys.hold(std::unique_ptr<GdkEvent, EventFree>(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)))) ? TRUE
                                                                                                                : FALSE;
}

// The page learns that it has the focus, and then says it takes keys, only once
// its view has it: a window shown to be typed into gives it to the view at once.
void GtkHost::Impl::focus_view_for_keys(Window& w) {
  if (w.keys.armed()) gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

// Hands the held keys to the view in order, before any key still queued
// behind them; the view takes the focus first, which it may not have had yet
// in a window just shown.
void GtkHost::Impl::page_takes_keys(Window& w) {
  auto held = w.keys.page_ready(gtk_widget_get_visible(w.window) != FALSE);
  if (held.empty()) return;
  log::info(kHost, "delivering {} key events typed before the page took keys label={}", held.size(), w.label);
  focus_view_for_keys(w);
  // Each event passes through on_key again, so page_ready has to come first: a hold still in force
  // would take the keys back.
  for (auto& event : held) gtk_widget_event(w.window, event.get());
}

Status GtkHost::Impl::create_window(const WindowSpec& spec) {
  if (find(spec.label) != nullptr) {
    return support::make_error(fmt::format("a window with the label {} already exists", spec.label));
  }
  auto entry = std::make_unique<Window>();
  // The handlers below keep this pointer. Moving the unique_ptr into the map later does not change
  // the address.
  Window* w = entry.get();
  w->impl = this;
  w->label = spec.label;
  w->resizable = spec.resizable;
  w->keys = KeyHold<std::unique_ptr<GdkEvent, EventFree>>(!spec.visible);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  w->bridge_key = new_bridge_key();
  // Injected at document start, the bridge is there before the page's own scripts run; frames
  // inside the page do not get it.
  const std::string script = bridge_script(spec.label, w->bridge_key, options.staged_drafts != nullptr);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler_name(kMessageHandlerName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr)) {
    g_object_unref(content);
    return support::make_error("register the page message handler");
  }
  // No page is loaded until the end of this method, so no message can come before the handler is
  // connected.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_message), w);

  // Every view after the first shares its web process: the hidden quick-capture
  // page would otherwise hold a whole second renderer in memory all day. A
  // related view takes its context and automation flag from the first.
  WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
  w->view =
      related != nullptr
          ? WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", automation_on() ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it

  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_decorated(win, spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(win, spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(win, spec.focus ? TRUE : FALSE);
  if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(win, spec.width, spec.height);
  if (spec.resizable) {
    GdkGeometry geometry{};
    int hints = 0;
    // The hint bits tell GTK which fields count. A bound given for one side only leaves the other
    // open: a minimum width of 400 alone gives 400 by 0, a maximum width of 800 alone gives 800 by
    // G_MAXINT.
    if (spec.min_width || spec.min_height) {
      geometry.min_width = spec.min_width.value_or(0);
      geometry.min_height = spec.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_width || spec.max_height) {
      geometry.max_width = spec.max_width.value_or(G_MAXINT);
      geometry.max_height = spec.max_height.value_or(G_MAXINT);
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  } else {
    pin_size(w->window, spec.width, spec.height);
  }

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  new_notice(*w);
  gtk_box_pack_start(GTK_BOX(column), w->notice, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  // Not gtk_widget_show_all, which would also bring up the empty notice bar.
  gtk_widget_show(column);
  gtk_container_add(GTK_CONTAINER(w->window), column);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
  // A key event reaches the toplevel before its focused child, so connecting here lets on_key stop
  // it ahead of the view. Releases go the same way, so a press and its release keep their order.
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key), w);
  g_signal_connect(w->window, "key-release-event", G_CALLBACK(on_key), w);
  if (spec.file_drop) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
  }
  // In the map before the load begins, so that find and on_destroy can reach the window. The entry
  // pointer is empty from here on, which is why w is used.
  windows.emplace(spec.label, std::move(entry));

  w->page = std::string(kAppOrigin) + spec.page;
  webkit_web_view_load_uri(w->view, w->page.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  // A hidden window still loads its page now, and show_window brings it up later.
  if (spec.visible) {
    gtk_widget_show(w->window);
    if (spec.focus) gtk_window_present(win);
  }
  return {};
}

// A window the user may not resize still changes size in code. GTK sizes a
// non-resizable window to its content's natural size (a web page's height),
// so such a window stays resizable for GTK with its minimum and maximum pinned.
void GtkHost::Impl::pin_size(GtkWidget* window, int width, int height) {
  GdkGeometry geometry{};
  // With both bounds equal, as in 400 by 300 for each, the user has no other size to drag the
  // window to.
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void GtkHost::Impl::set_size(Window& w, double width, double height) {
  const int iw = static_cast<int>(std::lround(width));
  const int ih = static_cast<int>(std::lround(height));
  // The pins move first, since GTK would hold the resize to the old bounds. A width of 399.5 has
  // become 400 by now.
  if (!w.resizable) pin_size(w.window, iw, ih);
  gtk_window_resize(GTK_WINDOW(w.window), iw, ih);
}

Status GtkHost::create_window(const WindowSpec& spec) {
  return impl_->on_main_status([this, spec] { return impl_->create_window(spec); });
}

// A call that could not be carried out also gives false, the same answer as a missing window.
bool GtkHost::window_exists(std::string_view label) {
  auto r =
      impl_->on_main_wait<bool>([this, l = std::string(label)]() -> Result<bool> { return impl_->find(l) != nullptr; });
  return r.ok() && *r;
}

Result<bool> GtkHost::window_visible(std::string_view label) {
  return impl_->on_main_wait<bool>([this, l = std::string(label)]() -> Result<bool> {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    return gtk_widget_get_visible(w->window) != FALSE;
  });
}

Status GtkHost::show_window(std::string_view label) {
  return impl_->on_main_status([this, l = std::string(label)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    gtk_widget_show(w->window);
    Impl::focus_view_for_keys(*w);
    return {};
  });
}

Status GtkHost::hide_window(std::string_view label) {
  return impl_->on_main_status([this, l = std::string(label)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    // Hiding keeps the entry, the view and its page, so showing the window again needs no new
    // load.
    gtk_widget_hide(w->window);
    return {};
  });
}

Status GtkHost::focus_window(std::string_view label) {
  return impl_->on_main_status([this, l = std::string(label)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    // Presenting also shows a window that was hidden, so show_window need not come first.
    gtk_window_present(GTK_WINDOW(w->window));
    Impl::focus_view_for_keys(*w);
    return {};
  });
}

Status GtkHost::set_window_size(std::string_view label, double width, double height) {
  // NaN compares false with everything, so the negated tests catch it along with zero and
  // negatives; infinity passes them and is left to isfinite.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    return support::make_error(fmt::format("invalid window size {}x{}", width, height));
  }
  return impl_->on_main_status([this, l = std::string(label), width, height]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    impl_->set_size(*w, width, height);
    return {};
  });
}

Status GtkHost::show_notice_with_button(std::string_view label, std::string_view text, const NoticeButton& button) {
  // Checked before the notice is shown, because the name is used only later, when the user presses
  // the button.
  if (!is_valid_event_name(button.event))
    return support::make_error(fmt::format("invalid event name {}", button.event));
  return impl_->on_main_status([this, l = std::string(label), t = std::string(text), button]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    // The pointer is to the lambda's own copy, and show_notice copies its strings into the Window,
    // so nothing refers to it afterwards.
    Impl::show_notice(*w, t, &button);
    return {};
  });
}

Status GtkHost::show_notice(std::string_view label, std::string_view text) {
  return impl_->on_main_status([this, l = std::string(label), t = std::string(text)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    Impl::show_notice(*w, t);
    return {};
  });
}

}  // namespace quenvale::host
