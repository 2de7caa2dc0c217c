#pragma once
// The page <-> host message forms (docs/host-bridge.md): what a page posts,
// the answers' JSON, and the script the host injects into every page. The
// script rejects a value that does not parse with "JSON error: the answer is
// not valid JSON".

#include <cstddef>
#include <string>
#include <string_view>

#include "host/host.hpp"

namespace quenvale::host {

// host_operation: an invoke whose name is one of the host's own operations
// ("plugin:" + facility + "|" + operation); checked against the page permissions.
// clipboard_files: the paths of files copied in a file manager, which the
// page's own paste event announces without their data on this platform.
enum class PageMessageKind { invoke, window, clipboard_image, clipboard_files, host_operation };

struct PageMessage {
  PageMessageKind kind = PageMessageKind::invoke;
  std::string command;    // invoke: command name
  std::string args;       // invoke: JSON text of the arguments ("{}" when absent)
  std::string operation;  // window, clipboard_image, host_operation: the operation's full name
};

// The largest page message read: a capture's attachments (100 MiB together,
// as Base64) with its body and names fit; anything larger is refused unread.
inline constexpr std::size_t kPageMessageBytes = 160u << 20;

// Fails with a text naming the fault for anything but the message forms above,
// and for a message without the window's bridge key: only the injected script
// of the window's top page knows the key, so a frame of another origin inside
// the page (which can still reach the message handler) is turned away.
Result<PageMessage> parse_page_message(std::string_view text, std::string_view bridge_key);

// Text of the refusal of a message without the window's key.
inline constexpr std::string_view kForeignCallerText = "host calls are only accepted from the application's own pages";

// A fresh random key for one window's bridge.
std::string new_bridge_key();

// JSON answer of a clipboard image read.
std::string clipboard_image_json(const ClipboardImage& image);

// JSON answer of a clipboard file list read: an array of absolute paths.
std::string clipboard_files_json(const std::vector<std::filesystem::path>& paths);

// Text for a granted host operation this host does not carry out.
std::string operation_unsupported_text(std::string_view operation);

// Name under which the host delivers drag-and-drop events to one page.
inline constexpr std::string_view kDragDropEvent = "quenvale-host://drag-drop";
std::string drag_drop_payload(std::string_view type, const std::vector<std::filesystem::path>& paths, double x,
                              double y);

// Attribute marking an element as a window-drag region.
inline constexpr std::string_view kDragRegionAttribute = "data-quenvale-drag-region";

// An answer goes back to the page as one string whose first character says
// what follows: the JSON text of a value, an error text, or the handle of a
// parcel (host/parcels.hpp) holding the one or the other. Strings only: a
// script value that is an object has reached the page empty.
enum class ReplyForm : char { value = '=', error = '!', value_parcel = '#', error_parcel = '?' };

// Name of the script message handler the page posts to.
inline constexpr std::string_view kMessageHandlerName = "quenvale";

// The script injected at document start into the top page of the window
// `label`; it sends `bridge_key` with every message.
std::string bridge_script(std::string_view label, std::string_view bridge_key);

}  // namespace quenvale::host
