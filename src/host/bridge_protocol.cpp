/*
 * Turns the strings a page posts into a checked PageMessage, and builds the JSON and the script
 * that go the other way. A message passes in stages: the header's size, its JSON, the bridge key,
 * the kind, and only then the argument text, so the costly conversion of arguments comes last. A
 * fault of form fails the whole read, while an invoke whose arguments are too long still succeeds
 * and carries a refusal. bridge_script() hands the page the same key, names and marks that the C++
 * side uses, so both sides agree on them.
 */
#include "host/bridge_protocol.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/parcels.hpp"
#include "host/staged_drafts.hpp"

#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"

namespace quenvale::host {
namespace {

using nlohmann::json;

std::string dump(const json& j) { return support::json::dump(j); }

// Maps the page's camel-case names to full operation names. A name not listed is passed on under
// the same prefix, so "center" becomes "plugin:window|center" and is left for the caller to grant
// or turn down.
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
  // The key is checked before the kind, so a caller without it gets the same answer whatever else
  // the header says. An empty bridge key matches nothing, not even a message whose own key is "".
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
    // True only when the name starts with "plugin:", since rfind from position 0 can match nowhere
    // else. Such a call becomes a host operation, and read_page_message() then returns it without
    // reading its arguments.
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
  if (k == "keysReady") {
    out.kind = PageMessageKind::keys_ready;
    return out;
  }
  if (k == "draft") {
    const auto draft = message.find("draft");
    if (draft == message.end() || !draft->is_string()) return support::make_error("draft message has no draft");
    const auto discard = message.find("discard");
    out.kind = PageMessageKind::draft;
    out.draft = draft->get<std::string>();
    // A missing "discard", or one that is not a boolean, counts as false, so the message is then
    // taken as carrying a piece.
    out.discard = discard != message.end() && discard->is_boolean() && discard->get<bool>();
    return out;
  }
  return support::make_error("unknown host message kind " + k);
}

// With at_least set, the number is a length in UTF-16 units, which is only a lower bound for the
// bytes, hence "or more"; otherwise it is the exact UTF-8 size.
std::string header_too_long_text(std::size_t bytes, bool at_least) {
  return fmt::format("host message header is {} bytes{}: at most {} are read", bytes, at_least ? " or more" : "",
                     kPageHeaderBytes);
}

}  // namespace

std::string error_reply_head(support::ErrorKind kind) { return std::string(support::error_kind_name(kind)) + ":"; }

// The key has to be non-empty, because parse_header() refuses every message when the window's key
// is empty.
std::string new_bridge_key() { return support::random_alnum(32); }

Result<PageMessage> read_page_message(const PageMessageParts& parts, std::string_view bridge_key,
                                      const ArgumentCap& cap) {
  // Whatever is not the injected script's form carries no key to check.
  if (parts.header == nullptr) return support::make_error(std::string(kForeignCallerText));
  // This first check costs no conversion but can let long text through: 200000 units that take
  // three bytes each are under the limit of 262144, yet make 600000 bytes. The check after the
  // conversion catches those.
  if (const std::size_t length = parts.header->length(); length > kPageHeaderBytes) {
    return support::make_error(header_too_long_text(length, true));
  }
  const std::string header = parts.header->text();
  if (header.size() > kPageHeaderBytes) return support::make_error(header_too_long_text(header.size(), false));
  auto message = parse_header(header, bridge_key);
  // Only a draft message that carries a piece needs the second string. A discarding one falls
  // through to the next return, and a second string sent with it is ignored.
  if (message.ok() && message->kind == PageMessageKind::draft && !message->discard) {
    // A piece is refused from its length, unread, like an over-long argument text.
    if (parts.args == nullptr) return support::make_error("draft message has no piece");
    // The limit is in characters, and Base64 text has one byte for each, so no second check by
    // bytes follows as it does for arguments.
    if (const std::size_t length = parts.args->length(); length > kDraftPieceChars) {
      return support::make_error(fmt::format("an attachment draft piece is {} characters or more: at most {} are taken",
                                             length, kDraftPieceChars));
    }
    message->args = parts.args->text();
    return message;
  }
  // Errors and the kinds that take no arguments leave here; everything below concerns an invoke.
  if (!message.ok() || message->kind != PageMessageKind::invoke) return message;
  // Tested before the null check, so that a second element of the wrong type is an error and not
  // taken for absent arguments.
  if (parts.args_not_text) return support::make_error("invoke message arguments are not JSON text");
  if (parts.args == nullptr) {
    message->args = "{}";
    return message;
  }
  // The cap is asked with the command name, so each command can have its own limit; without a cap
  // the general one holds, 160 MiB.
  const std::size_t most = cap ? cap(message->command) : kPageArgumentBytes;
  if (const std::size_t length = parts.args->length(); length > most) {
    // Returned as a successful message, not an error: the command name stays known, and the caller
    // can answer this call with the refusal when its turn comes. The argument text stays empty.
    message->refusal = arguments_too_long_text(message->command, length, most, true);
    return message;
  }
  message->args = parts.args->text();
  // Measured again in bytes, because the length check above counted UTF-16 units and text outside
  // ASCII grows when converted.
  if (message->args.size() > most) {
    message->refusal = arguments_too_long_text(message->command, message->args.size(), most);
    // Keeps the rule that a refused call carries no arguments, as when it is refused by length.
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
  // Started as an array so that no paths give "[]"; a default json value would be written as
  // "null".
  json list = json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return dump(list);
}

std::string drag_drop_payload(std::string_view type, const std::vector<std::filesystem::path>& paths, double x,
                              double y) {
  // An explicit array here too, so that "paths" is a list even when it is empty.
  json list = json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return dump(json{{"type", std::string(type)}, {"paths", std::move(list)}, {"position", json{{"x", x}, {"y", y}}}});
}

std::string bridge_script(std::string_view label, std::string_view bridge_key, bool stages_drafts) {
  // The label and key are ours, but they still go in as JSON, never as raw text.
  const json config{
      {"label", std::string(label)},
      {"key", std::string(bridge_key)},
      {"handlerName", std::string(kMessageHandlerName)},
      {"dragRegion", std::string(kDragRegionAttribute)},
      {"dragEvent", std::string(kDragDropEvent)},
      {"parcelUrl", "quenvale://localhost" + std::string(kParcelPath)},
      {"stagesDrafts", stages_drafts},
      {"draftPieceChars", kDraftPieceChars},
      {"stagedDraftPrefix", std::string(kStagedDraftPrefix)},
      {"replyMarks",
       {{"value", std::string(1, static_cast<char>(ReplyForm::value))},
        {"error", std::string(1, static_cast<char>(ReplyForm::error))},
        {"valueParcel", std::string(1, static_cast<char>(ReplyForm::value_parcel))},
        {"errorParcel", std::string(1, static_cast<char>(ReplyForm::error_parcel))}}},
  };
  // In a function of its own, so the install function is no global of the page's.
  std::string script = "(function () {\n";
  // The embedded source has to define installHostBridge, which the next line calls. The newline in
  // front of that call keeps it off the source's last line, which could be a line comment.
  script += injected_bridge_source();
  script += "\ninstallHostBridge(window, ";
  script += dump(config);
  script += ");\n})();\n";
  return script;
}

}  // namespace quenvale::host
