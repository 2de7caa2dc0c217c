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
// draft: one piece of an attachment draft the page stages ahead of its capture
// (host/staged_drafts.hpp), or the discarding of one. keys_ready: the page
// takes keys now (host/key_hold.hpp).
enum class PageMessageKind { invoke, window, clipboard_image, clipboard_files, host_operation, draft, keys_ready };

struct PageMessage {
  PageMessageKind kind = PageMessageKind::invoke;
  std::string command;    // invoke: command name
  std::string args;       // invoke: JSON text of the arguments ("{}" when absent)
  std::string operation;  // window, clipboard_image, host_operation: the operation's full name
  // invoke: when not empty, the call is refused with this text in its turn,
  // its arguments unread.
  std::string refusal;
  // draft: the draft's id (empty to begin one), whether to discard it, and the
  // piece of its Base64 text (in args).
  std::string draft;
  bool discard = false;
};

// A page message is an array of one or two strings: the header, the JSON text
// of an object {"kind", "key", "cmd" or "op"}, and for an invoke the JSON text
// of its arguments. The arguments stay a string so that the host can tell
// their size before it reads them.
//
// One string of a page message as the script engine holds it: its length is
// known at once, its text only by converting the whole of it.
class PageString {
 public:
  PageString() = default;
  PageString(const PageString&) = delete;
  PageString& operator=(const PageString&) = delete;
  virtual ~PageString() = default;
  // In UTF-16 code units, each of which is one byte of the UTF-8 text or more,
  // so a length past a bound in bytes is past it in bytes too.
  [[nodiscard]] virtual std::size_t length() const = 0;
  // The UTF-8 text.
  [[nodiscard]] virtual std::string text() const = 0;
};

struct PageMessageParts {
  // Null when the message is not an array whose first element is a string.
  const PageString* header = nullptr;
  // Null when there is no second element (or it is undefined).
  const PageString* args = nullptr;
  // A second element that is neither a string nor undefined.
  bool args_not_text = false;
};

// The longest header read: a command name or an operation is far shorter.
inline constexpr std::size_t kPageHeaderBytes = 256 * 1024;
// The longest argument text read when the host has no caps of its own commands.
inline constexpr std::size_t kPageArgumentBytes = 160u << 20;

// Reads the header, and the arguments of an invoke when `cap` (kPageArgumentBytes
// when empty) takes them; an over-long text is refused from its length,
// before it is converted. Fails with a text naming the fault for anything
// but the message forms above, and for a message without the window's bridge
// key: only the injected script of the window's top page knows the key, so a
// frame of another origin inside the page (which can still reach the message
// handler) is turned away.
Result<PageMessage> read_page_message(const PageMessageParts& parts, std::string_view bridge_key,
                                      const ArgumentCap& cap);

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
// An error's mark is followed by the name of its kind and ":" (error_reply_head),
// so the page can word the failure by what it is, not by its text.
enum class ReplyForm : char { value = '=', error = '!', value_parcel = '#', error_parcel = '?' };
std::string error_reply_head(support::ErrorKind kind);

// Name of the script message handler the page posts to.
inline constexpr std::string_view kMessageHandlerName = "quenvale";

// The script injected at document start into the top page of the window
// `label`; it sends `bridge_key` with every message, and offers the staging of
// attachment drafts when the host takes them.
std::string bridge_script(std::string_view label, std::string_view bridge_key, bool stages_drafts = false);

// The text of frontend/src/host/injectedBridge.js, which the build embeds.
std::string_view injected_bridge_source();

}  // namespace quenvale::host
