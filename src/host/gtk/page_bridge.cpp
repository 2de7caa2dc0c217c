#include "host/gtk/host_impl.hpp"

#include <cmath>

#include <fmt/format.h>

#include "host/permissions.hpp"
#include "support/json.hpp"

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kHost;

constexpr const char* kDeliverScript =
    "if (window.__QUENVALE_HOST__) window.__QUENVALE_HOST__.__deliver(name, payload, handle);";

struct ValueUnref {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
using ValueRef = std::unique_ptr<JSCValue, ValueUnref>;

// A string of a page message, in the script context of the message.
class ScriptString final : public PageString {
 public:
  // `length_of`: a function of that context answering its argument's length.
  ScriptString(JSCValue* value, JSCValue* length_of) : value_(value), length_of_(length_of) {}

  [[nodiscard]] std::size_t length() const override {
    const ValueRef units(jsc_value_function_call(length_of_, JSC_TYPE_VALUE, value_, G_TYPE_NONE));
    const double n = units && jsc_value_is_number(units.get()) ? jsc_value_to_double(units.get()) : 0;
    // A length it cannot tell leaves the bound to the converted text.
    return n > 0 && std::isfinite(n) ? static_cast<std::size_t>(n) : 0;
  }

  [[nodiscard]] std::string text() const override {
    // As bytes, so a NUL inside does not cut it.
    GBytes* bytes = jsc_value_to_string_as_bytes(value_);
    gsize size = 0;
    const auto* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::string out = data != nullptr ? std::string(data, size) : std::string();
    if (bytes != nullptr) g_bytes_unref(bytes);
    return out;
  }

 private:
  JSCValue* value_;
  JSCValue* length_of_;
};

// Reads a page message ([header, args]) without converting an argument text
// its command would refuse.
Result<PageMessage> read_message(JSCValue* value, std::string_view bridge_key, const ArgumentCap& cap) {
  PageMessageParts parts;
  if (!jsc_value_is_array(value)) return read_page_message(parts, bridge_key, cap);
  const ValueRef length_of(
      jsc_context_evaluate(jsc_value_get_context(value), "(function (s) { return s.length; })", -1));
  const ValueRef header(jsc_value_object_get_property_at_index(value, 0));
  const ValueRef args(jsc_value_object_get_property_at_index(value, 1));
  std::optional<ScriptString> header_text;
  std::optional<ScriptString> args_text;
  if (length_of && jsc_value_is_function(length_of.get()) && header && jsc_value_is_string(header.get())) {
    parts.header = &header_text.emplace(header.get(), length_of.get());
    if (args && jsc_value_is_string(args.get())) {
      parts.args = &args_text.emplace(args.get(), length_of.get());
    } else {
      parts.args_not_text = args && !jsc_value_is_undefined(args.get());
    }
  }
  return read_page_message(parts, bridge_key, cap);
}

}  // namespace

// A page call waiting for its answer. Touched on the main thread only.
//
// The answer's value is made in the script context of the message it answers,
// which the reference to that context keeps alive until then. The message
// itself is not kept: a capture's drafts in it could be collected only after
// the answer. A context of the
// host's own would be a second engine on this thread: values from it handed to
// WebKit left dangling strings in WebKit's context, which crashed the process
// when WebKit let that context go after a few idle seconds.
//
// The value is always one short string (ReplyForm): a large text waits as a
// parcel for the page to fetch, for script values of megabytes made here have
// reached the page as nothing, or ended this process or the page's.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;   // the page message's; it makes the answer
  ParcelStore* parcels = nullptr;  // the host's; main thread only
  std::string owner;               // label of the window that asked

  PendingReply(WebKitScriptMessageReply* r, JSCValue* m, ParcelStore* store, std::string label)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(m)))),
        parcels(store),
        owner(std::move(label)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() = default;  // released when answered; an unanswered one is left to process end

  // A value goes back as its JSON text, which the page parses.
  void resolve(const std::string& json_text) { answer(json_text, ReplyForm::value, ReplyForm::value_parcel, {}); }
  // The kind goes before the text, or before the handle of a parcel holding the text alone.
  void reject(const std::string& error_text, support::ErrorKind kind = support::ErrorKind::other) {
    answer(error_text, ReplyForm::error, ReplyForm::error_parcel, error_reply_head(kind));
  }

 private:
  void answer(const std::string& text, ReplyForm inline_form, ReplyForm parcel_form, std::string_view head) {
    if (!reply) return;
    std::string marked(1, static_cast<char>(inline_form));
    marked += head;
    if (text.size() < kParcelBytes) {
      marked += text;
    } else {
      marked[0] = static_cast<char>(parcel_form);
      marked += parcels->put(owner, std::make_shared<const std::string>(text));
    }
    // By length, so a NUL inside a text does not cut it; converted at once, so
    // the bytes need not outlive the call.
    GBytes* bytes = g_bytes_new_static(marked.data(), marked.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
    g_object_unref(context);
    context = nullptr;
  }
};

bool GtkHost::Impl::page_is_own(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && starts_with(uri, kAppOrigin);
}

// A payload of kParcelBytes or more goes as the handle of a parcel instead
// (see PendingReply), the text shared by every page it goes to.
void GtkHost::Impl::deliver_to_view(Window& w, const std::string& name,
                                    const std::shared_ptr<const std::string>& payload) {
  const bool large = payload->size() >= kParcelBytes;
  const std::string handle = large ? parcels.put(w.label, payload) : std::string();
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "name", g_variant_new_string(name.c_str()));
  g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(large ? "" : payload->c_str()));
  g_variant_dict_insert_value(&dict, "handle", g_variant_new_string(handle.c_str()));
  WebKitWebView* view = w.view;
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(
      view, kDeliverScript, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);  // a page that is loading or gone misses the event
      },
      nullptr);
}

void GtkHost::Impl::deliver_to_pages(const std::string& name, const std::shared_ptr<const std::string>& payload) {
  for (auto& [label, w] : windows) {
    if (page_is_own(w->view)) deliver_to_view(*w, name, payload);
  }
}

gboolean GtkHost::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->handle_page_message(*w, value, reply);
  return TRUE;
}

void GtkHost::Impl::handle_page_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, value, &parcels, w.label);
  if (!page_is_own(w.view)) {
    const char* uri = webkit_web_view_get_uri(w.view);
    log::warn(kHost, "refused host call from a foreign page label={} uri={}", w.label, escape_for_log(uri ? uri : ""));
    pending->reject(std::string(kForeignCallerText));
    return;
  }
  auto message = read_message(value, w.bridge_key, options.argument_cap);
  if (!message.ok()) {
    if (message.error().outermost() == kForeignCallerText) {
      log::warn(kHost, "refused host call from a frame without the page's key label={}", w.label);
    }
    pending->reject(message.error().outermost());
    return;
  }
  switch (message->kind) {
    case PageMessageKind::invoke: queue_invocation(w.label, std::move(message).value(), pending); return;
    case PageMessageKind::clipboard_files:
      // Like a file drop: paths only, for the application's own pages.
      request_clipboard_files([pending](const std::vector<std::filesystem::path>& paths) {
        pending->resolve(clipboard_files_json(paths));
      });
      return;
    case PageMessageKind::draft: stage_draft(w, *message, pending); return;
    case PageMessageKind::keys_ready:
      page_takes_keys(w);
      pending->resolve("null");
      return;
    case PageMessageKind::window:
    case PageMessageKind::clipboard_image:
    case PageMessageKind::host_operation: host_operation(w, message->operation, pending); return;
  }
}

// A piece of an attachment draft goes into its file before the answer: the page
// sends the next piece only then, so the host holds one piece at a time.
void GtkHost::Impl::stage_draft(Window& w, const PageMessage& message, const std::shared_ptr<PendingReply>& pending) {
  const auto& drafts = options.staged_drafts;
  if (!drafts) {
    pending->reject("this host does not stage attachment drafts");
    return;
  }
  if (message.discard) {
    drafts->discard(w.label, message.draft);
    pending->resolve("null");
    return;
  }
  auto id = drafts->append(w.label, message.draft, message.args);
  if (!id.ok()) {
    log::warn(kHost, "refused an attachment draft piece label={} error={}", w.label, id.error().full());
    pending->reject(id.error().full());
    return;
  }
  pending->resolve(support::json::dump(support::json::Value(*id)));
}

// A page call of one of the host's own operations, checked against the page permissions.
void GtkHost::Impl::host_operation(Window& w, const std::string& operation,
                                   const std::shared_ptr<PendingReply>& pending) {
  if (!operation_allowed(operation, w.label, true)) {
    pending->reject(operation_refused_text(operation));
    return;
  }
  if (operation == "plugin:clipboard-manager|read_image") {
    request_clipboard_image([pending](Result<ClipboardImage> image) {
      if (image.ok()) {
        pending->resolve(clipboard_image_json(*image));
      } else {
        pending->reject(image.error().outermost());
      }
    });
    return;
  }
  if (window_operation(w, operation)) {
    pending->resolve("null");
    return;
  }
  pending->reject(operation_unsupported_text(operation));
}

void GtkHost::Impl::queue_invocation(const std::string& label, PageMessage message,
                                     const std::shared_ptr<PendingReply>& pending) {
  Responder responder(message.command, [pending](bool ok, std::string text, support::ErrorKind kind) {
    post([pending, ok, text = std::move(text), kind] {
      if (ok) {
        pending->resolve(text);
      } else {
        pending->reject(text, kind);
      }
    });
  });
  Invocation invocation{std::move(message.command), std::move(message.args), label};
  auto job = std::make_shared<std::pair<Invocation, Responder>>(std::move(invocation), std::move(responder));
  // A refused call is answered in its turn too, as the command layer would.
  if (!message.refusal.empty()) {
    if (!command_queue ||
        !command_queue->send([job, refusal = std::move(message.refusal)] { job->second.reject(refusal); })) {
      job->second.reject("the host is shutting down");
    }
    return;
  }
  if (!command_queue || !command_queue->send([this, job] {
        CommandHandler handler;
        {
          std::lock_guard lock(handlers_mutex);
          handler = command_handler;
        }
        deliver_invocation(handler, std::move(job->first), std::move(job->second));
      })) {
    job->second.reject("the host is shutting down");
  }
}

}  // namespace quenvale::host
