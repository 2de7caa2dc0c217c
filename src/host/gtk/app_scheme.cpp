/*
 * Answers what pages load through the two custom URI schemes. init_context registers
 * on_app_request and on_asset_request with the Impl as their data; each settles on a status and a
 * body and ends in finish_with, directly or through finish_text or serve_parcel. Every path
 * finishes its request once, since WebKit keeps the load pending until then. Bodies travel as
 * GBytes: whoever makes one drops its own reference after finish_with, while the stream's
 * reference keeps the bytes alive as long as WebKit reads them.
 */
#include "host/gtk/host_impl.hpp"

#include <fmt/format.h>

#include "host/embedded_assets.hpp"
#include "host/mime.hpp"
#include "host/uri.hpp"

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kHost;

// Kinds of content not named here fall back to 'self', so only images may also come from asset,
// data and blob addresses. Inline scripts and styles are refused as well, because no
// 'unsafe-inline' allows them.
constexpr const char* kContentSecurityPolicy = "default-src 'self'; img-src 'self' asset: data: blob:";

}  // namespace

// with_policy: the page's content security policy (app-scheme pages).
void GtkHost::Impl::finish_with(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
                                bool with_policy) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Setting the headers replaces the type given above; without it nosniff makes WebKit drop the
  // style sheet (the page would load unstyled).
  soup_message_headers_append(headers, "Content-Type", content_type);
  if (with_policy) soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, so they are not freed here; the response and the stream
  // are still ours and are released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkHost::Impl::finish_text(WebKitURISchemeRequest* request, int status, const char* text) {
  // g_bytes_new copies the text, so the caller's pointer need not outlive the call.
  GBytes* body = g_bytes_new(text, std::char_traits<char>::length(text));
  finish_with(request, status, "text/plain; charset=utf-8", body, false);
  g_bytes_unref(body);
}

// A parcel goes to the page of the window it was made for, once, as bytes.
void GtkHost::Impl::serve_parcel(WebKitURISchemeRequest* request, std::string_view handle) {
  WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<const std::string> text;
  // The label comes from the view that asks, not from the address, so knowing a handle is not
  // enough to name another window. A view that belongs to no window leaves `text` null and gets
  // the 404.
  for (auto& [label, w] : windows) {
    if (w->view == asking) text = parcels.take(handle, label);
  }
  if (!text) {
    finish_text(request, 404, "Not Found");
    return;
  }
  // The shared pointer itself moves to the heap so that the GBytes can use the string in place,
  // without a copy; the free function deletes it when the last reference to the bytes goes.
  auto* owned = new std::shared_ptr<const std::string>(std::move(text));
  GBytes* body =
      g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                 [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owned);
  finish_with(request, 200, "application/json; charset=utf-8", body, false);
  g_bytes_unref(body);
}

void GtkHost::Impl::on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // An address outside this origin gives no path, skips both the parcel and the asset lookup and
  // ends as a 404.
  auto path = path_after_prefix(uri ? uri : "", "quenvale://localhost");
  if (path && starts_with(*path, kParcelPath)) {
    static_cast<Impl*>(data)->serve_parcel(request, std::string_view(*path).substr(kParcelPath.size()));
    return;
  }
  const EmbeddedAsset* asset = path ? find_embedded_asset(embedded_assets(), *path) : nullptr;
  if (asset == nullptr) {
    finish_text(request, 404, "Not Found");
    return;
  }
  auto bytes = brotli_decompress(asset->compressed);
  // A file that is listed but does not decompress is a fault of the program, not of the address,
  // hence a 500 and an error in the log rather than a 404.
  if (!bytes.ok()) {
    log::error(kHost, "embedded front-end file is damaged path={} error={}", asset->path, bytes.error().full());
    finish_text(request, 500, "Internal Server Error");
    return;
  }
  auto* owned = new std::string(std::move(bytes).value());
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  const std::string mime(mime_type_for_path(asset->path));
  finish_with(request, 200, mime.c_str(), body, true);
  g_bytes_unref(body);
}

void GtkHost::Impl::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto encoded = path_after_prefix(uri ? uri : "", kAssetOrigin);
  // An address without the asset prefix is passed on as an empty path, so the scope decides that
  // case too.
  const AssetDecision decision = impl->scope.decide(encoded ? *encoded : std::string());
  switch (decision.verdict) {
    case AssetVerdict::forbidden:
      log::warn(kHost, "{}", escape_for_log(asset_refusal_text(decision.requested)));
      finish_text(request, 403, "Forbidden");
      return;
    case AssetVerdict::missing: finish_text(request, 404, "Not Found"); return;
    case AssetVerdict::serve: break;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  // The scope's verdict does not promise a readable file: one removed since, or one without read
  // permission, is answered as missing. The whole file is in memory before the answer starts.
  if (!g_file_get_contents(decision.file.c_str(), &contents, &length, nullptr)) {
    finish_text(request, 404, "Not Found");
    return;
  }
  // The bytes take over `contents` and free it with their last reference, so there is no g_free
  // here.
  GBytes* body = g_bytes_new_take(contents, length);
  const std::string mime(mime_type_for_path(decision.file.string()));
  finish_with(request, 200, mime.c_str(), body, false);
  g_bytes_unref(body);
}

}  // namespace quenvale::host
