#include "host/bridge_protocol.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/parcels.hpp"

#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"

namespace quenvale::host {
namespace {

using nlohmann::json;

std::string dump(const json& j) { return support::json::dump(j); }

std::string window_operation(std::string_view op) {
  if (op == "startDragging") return "plugin:window|start_dragging";
  if (op == "minimize") return "plugin:window|minimize";
  if (op == "toggleMaximize") return "plugin:window|toggle_maximize";
  if (op == "internalToggleMaximize") return "plugin:window|internal_toggle_maximize";
  if (op == "close") return "plugin:window|close";
  if (op == "show") return "plugin:window|show";
  if (op == "hide") return "plugin:window|hide";
  if (op == "setFocus") return "plugin:window|set_focus";
  return "plugin:window|" + std::string(op);
}

// The header of a page message: every member but the arguments.
Result<PageMessage> parse_header(std::string_view text, std::string_view bridge_key) {
  // The strict reader: a duplicate key (a second "cmd" or "key") or bytes after
  // the header are refused, never resolved one way or the other.
  auto parsed = support::json::parse(text);
  if (!parsed.ok()) return support::make_error("host message is not valid JSON: " + parsed.error().full());
  const json& message = parsed.value();
  if (!message.is_object()) return support::make_error("host message is not a JSON object");
  const auto key = message.find("key");
  if (bridge_key.empty() || key == message.end() || !key->is_string() ||
      key->get_ref<const std::string&>() != bridge_key) {
    return support::make_error(std::string(kForeignCallerText));
  }
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    return support::make_error("host message has no kind");
  }
  PageMessage out;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      return support::make_error("invoke message has no command name");
    }
    out.command = cmd->get<std::string>();
    if (out.command.rfind("plugin:", 0) == 0) {
      out.kind = PageMessageKind::host_operation;
      out.operation = out.command;
      return out;
    }
    out.kind = PageMessageKind::invoke;
    return out;
  }
  if (k == "window") {
    const auto op = message.find("op");
    if (op == message.end() || !op->is_string()) {
      return support::make_error("window message has no operation");
    }
    out.kind = PageMessageKind::window;
    out.operation = window_operation(op->get_ref<const std::string&>());
    return out;
  }
  if (k == "clipboardImage") {
    out.kind = PageMessageKind::clipboard_image;
    out.operation = "plugin:clipboard-manager|read_image";
    return out;
  }
  if (k == "clipboardFiles") {
    out.kind = PageMessageKind::clipboard_files;
    return out;
  }
  return support::make_error("unknown host message kind " + k);
}

std::string header_too_long_text(std::size_t bytes, bool at_least) {
  return fmt::format("host message header is {} bytes{}: at most {} are read", bytes, at_least ? " or more" : "",
                     kPageHeaderBytes);
}

}  // namespace

std::string new_bridge_key() { return support::random_alnum(32); }

Result<PageMessage> read_page_message(const PageMessageParts& parts, std::string_view bridge_key,
                                      const ArgumentCap& cap) {
  // Whatever is not the injected script's form carries no key to check.
  if (parts.header == nullptr) return support::make_error(std::string(kForeignCallerText));
  if (const std::size_t length = parts.header->length(); length > kPageHeaderBytes) {
    return support::make_error(header_too_long_text(length, true));
  }
  const std::string header = parts.header->text();
  if (header.size() > kPageHeaderBytes) return support::make_error(header_too_long_text(header.size(), false));
  auto message = parse_header(header, bridge_key);
  if (!message.ok() || message->kind != PageMessageKind::invoke) return message;
  if (parts.args_not_text) return support::make_error("invoke message arguments are not JSON text");
  if (parts.args == nullptr) {
    message->args = "{}";
    return message;
  }
  const std::size_t most = cap ? cap(message->command) : kPageArgumentBytes;
  if (const std::size_t length = parts.args->length(); length > most) {
    message->refusal = arguments_too_long_text(message->command, length, most, true);
    return message;
  }
  message->args = parts.args->text();
  if (message->args.size() > most) {
    message->refusal = arguments_too_long_text(message->command, message->args.size(), most);
    message->args.clear();
  }
  return message;
}

std::string operation_unsupported_text(std::string_view operation) {
  return "Command " + std::string(operation) + " is not supported by this host";
}

std::string clipboard_image_json(const ClipboardImage& image) {
  return dump(
      json{{"width", image.width}, {"height", image.height}, {"rgbaBase64", support::base64_encode(image.rgba)}});
}

std::string clipboard_files_json(const std::vector<std::filesystem::path>& paths) {
  json list = json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return dump(list);
}

std::string drag_drop_payload(std::string_view type, const std::vector<std::filesystem::path>& paths, double x,
                              double y) {
  json list = json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return dump(json{{"type", std::string(type)}, {"paths", std::move(list)}, {"position", json{{"x", x}, {"y", y}}}});
}

std::string bridge_script(std::string_view label, std::string_view bridge_key) {
  // The label and key are ours, but they still go in as JSON literals, never as raw text.
  std::string script = "(function(){\"use strict\";\nconst WINDOW_LABEL = ";
  script += dump(json(std::string(label)));
  script += ";\nconst KEY = ";
  script += dump(json(std::string(bridge_key)));
  script += ";\nconst DRAG_REGION = ";
  script += dump(json(std::string(kDragRegionAttribute)));
  script += ";\nconst DRAG_EVENT = ";
  script += dump(json(std::string(kDragDropEvent)));
  script += ";\nconst PARCEL = ";
  script += dump(json("quenvale://localhost" + std::string(kParcelPath)));
  const auto mark = [&script](std::string_view name, ReplyForm form) {
    script += fmt::format(";\nconst {} = ", name);
    script += dump(json(std::string(1, static_cast<char>(form))));
  };
  mark("VALUE", ReplyForm::value);
  mark("ERROR", ReplyForm::error);
  mark("VALUE_PARCEL", ReplyForm::value_parcel);
  mark("ERROR_PARCEL", ReplyForm::error_parcel);
  script += R"JS(;
if (Object.prototype.hasOwnProperty.call(window, "__QUENVALE_HOST__")) return;
const handler = window.webkit && window.webkit.messageHandlers &&
  window.webkit.messageHandlers.quenvale;
const post = handler ? handler.postMessage.bind(handler) : null;
const parse = JSON.parse;
const stringify = JSON.stringify;
// Taken before any page script runs, so a page that replaces fetch does not
// see the parcels.
const fetchParcel = window.fetch.bind(window);
function parcel(handle) {
  return fetchParcel(PARCEL + handle, { cache: "no-store" }).then(function (response) {
    if (!response.ok) throw "host answer is no longer available";
    return response.text().catch(function () { throw "host answer could not be read"; });
  }, function () { throw "host answer could not be read"; });
}
// Events whose payloads are still being fetched; later events and answers wait for them.
let delivering = null;
function afterDelivery(work) {
  const step = (delivering || Promise.resolve()).then(work);
  const settled = step.then(function () {}, function () {});
  delivering = settled;
  settled.then(function () { if (delivering === settled) delivering = null; });
  return step;
}
// The header and the argument text go as two strings: the host tells the
// arguments' size from their length and refuses an over-long text unread.
function send(header, argsText) {
  if (!post) return Promise.reject("host bridge is not available");
  header.key = KEY;
  const message = argsText === undefined ? [stringify(header)] : [stringify(header), argsText];
  return post(message).then(function (reply) {
    if (typeof reply !== "string" || reply === "") throw "host answer has an unknown form";
    const rest = reply.slice(1);
    switch (reply[0]) {
      case VALUE: return rest;
      case ERROR: throw rest;
      case VALUE_PARCEL: return parcel(rest);
      case ERROR_PARCEL: return parcel(rest).then(function (text) { throw text; });
      default: throw "host answer has an unknown form";
    }
  }).then(function (text) {
    // An event the host sent before this answer reaches the listeners first.
    return delivering ? afterDelivery(function () { return text; }) : text;
  }).then(function (text) {
    try {
      return parse(text);
    } catch (e) {
      throw "JSON error: the answer is not valid JSON";
    }
  });
}
function dispatch(name, payloadText) {
  let payload;
  try { payload = parse(payloadText); } catch (e) { report(e); return; }
  const targets = name === DRAG_EVENT ? dropHandlers : listeners.get(name);
  if (!targets) return;
  Array.from(targets).forEach(function (fn) {
    try { fn(payload); } catch (e) { report(e); }
  });
}
const listeners = new Map();
const dropHandlers = new Set();
function report(error) { setTimeout(function () { throw error; }, 0); }
function addTo(set, fn) {
  set.add(fn);
  let active = true;
  return function () { if (active) { active = false; set.delete(fn); } };
}
const host = {
  windowLabel: WINDOW_LABEL,
  invoke: function (cmd, args) {
    return send({ kind: "invoke", cmd: String(cmd) }, stringify(args === undefined || args === null ? {} : args));
  },
  listen: function (event, fn) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    return addTo(set, fn);
  },
  window: function (op) {
    return send({ kind: "window", op: String(op) }).then(function () { return null; });
  },
  readClipboardImage: function () { return send({ kind: "clipboardImage" }); },
  readClipboardFiles: function () { return send({ kind: "clipboardFiles" }); },
  convertFileSrc: function (path) {
    return "asset://localhost/" + encodeURIComponent(String(path));
  },
  onDragDrop: function (fn) { return addTo(dropHandlers, fn); },
  // A large payload comes as the handle of its parcel; events keep their order.
  __deliver: function (name, payloadText, handle) {
    if (!handle && !delivering) { dispatch(name, payloadText); return; }
    const ready = handle ? parcel(String(handle)) : Promise.resolve(payloadText);
    afterDelivery(function () { return ready; }).then(function (text) { dispatch(name, text); }, report);
  },
};
// A double click in a window-drag region toggles maximise; the press itself is
// left to the page, which starts the drag.
document.addEventListener("dblclick", function (event) {
  const target = event.target;
  if (event.button !== 0 || !target || typeof target.closest !== "function") return;
  if (!target.closest("[" + DRAG_REGION + "]")) return;
  send({ kind: "window", op: "internalToggleMaximize" }).catch(function () {});
}, true);
Object.defineProperty(window, "__QUENVALE_HOST__", {
  value: Object.freeze(host), writable: false, configurable: false, enumerable: false,
});
})();
)JS";
  return script;
}

}  // namespace quenvale::host
