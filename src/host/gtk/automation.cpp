/*
 * Lets an automation session drive the windows that are already open: a new session is told the
 * program's name and version, and its request for a view gets an existing window's.
 */
#include "host/gtk/host_impl.hpp"

namespace quenvale::host {

WebKitWebView* GtkHost::Impl::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Window* w = impl->find(kMainWindow);
  // Any open window stands in when the main one is missing; with none open the answer is null.
  if (w == nullptr && !impl->windows.empty()) w = impl->windows.begin()->second.get();
  return w ? w->view : nullptr;
}

void GtkHost::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.app_name.c_str());
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

}  // namespace quenvale::host
