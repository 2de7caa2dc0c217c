/*
 * Turns a page call, a command name with JSON argument text, into a call of a typed C++ handler
 * and answers it through the responder. dispatch_command finds the name's row in a constant table
 * and checks the text's length, run_command picks the thread, and run_answered calls the row's
 * invoke pointer. That pointer is an invoke_handler instance, which parses the text and lets
 * Binder fill the handler's parameters from JSON values and from the services in the
 * DispatchContext. JSON keys meet parameters by position alone, so a row's key order must be the
 * handler's declared order.
 */
#include "desktop_app/dispatch.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "command_handlers/app_commands.hpp"
#include "command_handlers/backup_commands.hpp"
#include "command_handlers/command_support.hpp"
#include "command_handlers/data_commands.hpp"
#include "command_handlers/quick_capture_commands.hpp"
#include "command_handlers/sync_auth_commands.hpp"
#include "command_handlers/sync_commands.hpp"
#include "commands/application/capture_service.hpp"
#include "core/item_store.hpp"
#include "core/types.hpp"
#include "feedback/feedback.hpp"
#include "support/json.hpp"

namespace quenvale::desktop_app {

namespace json = support::json;
namespace data = command_handlers::data_commands;
namespace qcc = command_handlers::quick_capture_commands;
namespace appc = command_handlers::app_commands;
namespace backups = command_handlers::backup_commands;
namespace syncc = command_handlers::sync_commands;
using command_handlers::AppState;
using command_handlers::CallingWindow;
using command_handlers::CommandReply;
using support::Error;
using support::make_error;
using support::Result;

namespace {

// ---- reading arguments ----

struct ReadScope {
  // The scope owns none of the call's data: it refers to the context, the table row and the parsed
  // payload, so it must not outlive the invoke_handler call that builds it.
  const DispatchContext& context;
  std::string_view command;
  // Null unless the payload is a JSON object. The call's own parse, read
  // once: an argument's text is moved out of it, not copied.
  json::Value* payload;
  // The row's keys in reading order. next_key moves on by one for each JSON parameter; parameters
  // filled from the context leave it alone, so they may stand anywhere in the handler's signature.
  std::span<const std::string_view> keys;
  std::size_t next_key = 0;
  const std::string& window_label;

  // When the row lists fewer keys than the handler has JSON parameters, the surplus ones get an
  // empty key instead of a read past the span. A required parameter then normally fails as
  // missing, and an optional one stays empty.
  std::string_view take_key() { return next_key < keys.size() ? keys[next_key++] : std::string_view(); }

  // The member under `key`, or null when absent.
  [[nodiscard]] json::Value* lookup(std::string_view key) const {
    // Argument text that is valid JSON but no object, such as null or [], makes every key absent.
    // A command without required arguments still runs; otherwise the first required one is
    // reported missing.
    if (payload == nullptr) return nullptr;
    const auto it = payload->find(std::string(key));
    return it == payload->end() ? nullptr : &*it;
  }

  // The reason's whole chain is folded into this one message, because invoke_handler answers with
  // the error's outermost text alone and a nested reason would be lost there.
  [[nodiscard]] Error argument_error(std::string_view key, const Error& reason) const {
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason.full()));
  }

  // For delete_item without its argument the text contains "command delete_item missing required
  // key itemId", behind the same prefix a badly typed value gets.
  [[nodiscard]] Error missing_key(std::string_view key) const {
    return argument_error(key, make_error(fmt::format("command {} missing required key {}", command, key)));
  }
};

// Converters of one JSON value into an argument kind; they may move from the value.
template <class T>
struct JsonKind;

template <>
struct JsonKind<std::string> {
  static Result<std::string> read(json::Value& v) {
    // Moving the text out spares a second copy of a large body or Base64 attachment. It leaves the
    // payload's member without its value, so a key can be read only once and must not stand twice
    // in a row.
    if (v.is_string()) return std::move(v.get_ref<std::string&>());
    return json::read_string(v);
  }
};

template <>
struct JsonKind<bool> {
  static Result<bool> read(json::Value& v) { return json::read_bool(v); }
};

template <>
struct JsonKind<std::int64_t> {
  static Result<std::int64_t> read(json::Value& v) { return json::read_i64(v); }
};

// A count: any integer from 0 to the unsigned 64-bit maximum.
template <>
struct JsonKind<std::uint64_t> {
  static Result<std::uint64_t> read(json::Value& v) {
    // The order of the tests matters: an unsigned number also counts as an integer. 5 is taken
    // here, -1 falls to the next line as a wrong value, and 1.5 or "5" falls through to a wrong
    // type.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return json::invalid_value(json::describe(v), "u64");
    return json::invalid_type(v, "u64");
  }
};

template <>
struct JsonKind<std::vector<std::string>> {
  static Result<std::vector<std::string>> read(json::Value& v) {
    return json::read_list<std::string>(v, &json::read_string);
  }
};

template <>
struct JsonKind<std::vector<core::CaptureAssetDraftInput>> {
  // The list is taken apart by moving, each element into its draft, so large Base64 texts are not
  // held twice. The JSON value is used up afterwards.
  static Result<std::vector<core::CaptureAssetDraftInput>> read(json::Value& v) {
    return json::take_list<core::CaptureAssetDraftInput>(
        std::move(v), [](json::Value&& e) { return core::take_capture_asset_draft(std::move(e)); });
  }
};

template <>
struct JsonKind<feedback::FeedbackSubmissionRequest> {
  static Result<feedback::FeedbackSubmissionRequest> read(json::Value& v) {
    return feedback::feedback_request_from_value(v);
  }
};

template <>
struct JsonKind<core::CapturePreferences> {
  static Result<core::CapturePreferences> read(json::Value& v) { return core::capture_preferences_from_value(v); }
};

// One handler parameter: how it is read and how it is passed on.
template <class T>
struct Param {
  // Marks a parameter that takes a key from the row; Binder counts these. This general form serves
  // arguments a handler takes by value: a parameter of type const std::string& finds no JsonKind
  // and does not compile.
  static constexpr bool is_json = true;
  using Stored = T;
  static Result<T> read(ReadScope& scope) {
    const auto key = scope.take_key();
    json::Value* v = scope.lookup(key);
    // Only an absent member is missing. An explicit null is present and goes to the converter,
    // which for a u64 refuses it as a wrong type.
    if (v == nullptr) return scope.missing_key(key);
    auto r = JsonKind<T>::read(*v);
    if (!r.ok()) return scope.argument_error(key, r.error());
    return r;
  }
  // The handler gets the stored value by move, so a parsed text or list reaches it without a copy.
  // The slot is not read again after the call.
  static T&& pass(T& v) { return std::move(v); }
};

template <class T>
struct Param<std::optional<T>> {
  static constexpr bool is_json = true;
  using Stored = std::optional<T>;
  static Result<Stored> read(ReadScope& scope) {
    const auto key = scope.take_key();
    json::Value* v = scope.lookup(key);
    // Absent and null both mean "not given". A value that is present but of the wrong kind is
    // still an error below and never quietly becomes the default.
    if (v == nullptr || v->is_null()) return Stored();
    auto r = JsonKind<T>::read(*v);
    if (!r.ok()) return scope.argument_error(key, r.error());
    return Stored(std::move(r).value());
  }
  static Stored&& pass(Stored& v) { return std::move(v); }
};

template <>
struct Param<const AppState&> {
  // Services come from the context and take no key. They are stored as pointers because
  // std::optional cannot hold a reference. The pointer does not own: the shared pointer in the
  // context's managed state keeps the object alive during the call.
  static constexpr bool is_json = false;
  using Stored = const AppState*;
  static Result<Stored> read(ReadScope& scope) {
    const auto& state = scope.context.managed.app_state;
    // A service that was not registered fails the call with a message before the handler runs, so
    // a handler can use its reference without a null check.
    if (!state) {
      return make_error(fmt::format("state not managed for field `state` on command `{}`", scope.command));
    }
    return Stored(state.get());
  }
  static const AppState& pass(Stored p) { return *p; }
};

template <>
struct Param<command_handlers::DesktopServices&> {
  static constexpr bool is_json = false;
  using Stored = command_handlers::DesktopServices*;
  static Result<Stored> read(ReadScope& scope) {
    const auto& desktop = scope.context.managed.desktop;
    if (!desktop) {
      return make_error(fmt::format("state not managed for field `desktop` on command `{}`", scope.command));
    }
    return Stored(desktop.get());
  }
  static command_handlers::DesktopServices& pass(Stored p) { return *p; }
};

// Param is chosen by the exact parameter type, so the const form needs a specialization of its
// own. It reads the same service, and the reference becomes const when the handler is called.
template <>
struct Param<const command_handlers::DesktopServices&> : Param<command_handlers::DesktopServices&> {};

template <>
struct Param<app_updates::UpdateService&> {
  static constexpr bool is_json = false;
  using Stored = app_updates::UpdateService*;
  static Result<Stored> read(ReadScope& scope) {
    const auto& updates = scope.context.managed.updates;
    if (!updates) {
      return make_error(fmt::format("state not managed for field `updates` on command `{}`", scope.command));
    }
    return Stored(updates.get());
  }
  static app_updates::UpdateService& pass(Stored p) { return *p; }
};

template <>
struct Param<const app_updates::UpdateService&> : Param<app_updates::UpdateService&> {};

template <>
struct Param<host::Host&> {
  static constexpr bool is_json = false;
  using Stored = host::Host*;
  // The context holds the host by reference, so there is no null case to check as there is for the
  // managed services.
  static Result<Stored> read(ReadScope& scope) { return Stored(&scope.context.host); }
  static host::Host& pass(Stored p) { return *p; }
};

template <>
struct Param<CallingWindow> {
  static constexpr bool is_json = false;
  using Stored = CallingWindow;
  static Result<Stored> read(ReadScope& scope) {
    // A handler that asks for its calling window cannot run without a label. Commands that do not
    // ask for it are not affected by an empty one.
    if (scope.window_label.empty()) return make_error("current webview is not a window's webview");
    return CallingWindow{scope.window_label};
  }
  static CallingWindow&& pass(Stored& v) { return std::move(v); }
};

// Reads a handler's parameters in declared order (the first failure ends
// reading), then calls it.
template <auto Fn>
struct Binder;

// Takes the handler's signature apart: R is its answer type and P its parameter types. Binding
// thus follows the function's declaration, and the row repeats only the key names.
template <class R, class... P, R (*Fn)(P...)>
struct Binder<Fn> {
  static_assert(std::is_base_of_v<CommandReply, R>, "a command handler answers a CommandReply");
  // The sum starts from a zero of type std::size_t, so a handler without JSON parameters counts 0
  // and the fold stays valid for an empty parameter list.
  static constexpr std::size_t json_arguments = (std::size_t{0} + ... + (Param<P>::is_json ? 1 : 0));

  static Result<CommandReply> run(ReadScope& scope) {
    // Each parameter has a slot that is empty until it is read, so the stored types need no
    // default constructor. When no read fails, all slots are filled before the handler is called.
    std::tuple<std::optional<typename Param<P>::Stored>...> values;
    std::optional<Error> failure;
    auto read_one = [&]<std::size_t I>() {
      // Once a read has failed, the remaining steps of the fold still run but return here, so the
      // first error is kept and no further key is taken.
      if (failure) return;
      using Pi = Param<std::tuple_element_t<I, std::tuple<P...>>>;
      auto r = Pi::read(scope);
      if (!r.ok()) {
        failure = std::move(r).error();
      } else {
        std::get<I>(values).emplace(std::move(r).value());
      }
    };
    // A fold over the comma operator runs strictly left to right, which take_key depends on: for
    // {"itemId", "body"} the first JSON parameter gets itemId. Reading inside the handler's
    // argument list would not do, as C++ leaves the order of function arguments open.
    [&]<std::size_t... I>(std::index_sequence<I...>) { (read_one.template operator()<I>(), ...); }
    (std::index_sequence_for<P...>{});
    if (failure) return std::move(*failure);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Each pass touches its own slot alone, so the open evaluation order does no harm here. The
      // result is converted to CommandReply, giving handlers with different answer types one
      // common return type.
      return CommandReply(Fn(Param<P>::pass(*std::get<I>(values))...));
    }
    (std::index_sequence_for<P...>{});
  }
};

// One instance per handler, all with the CommandInvoker signature, so that a table row can hold a
// plain function pointer. Parse errors, argument errors and the handler's reply are each answered
// here once; exceptions are left to run_answered.
template <auto Fn>
void invoke_handler(const DispatchContext& context, const CommandEntry& entry, host::Invocation& invocation,
                    host::Responder& responder) {
  // Argument text that does not parse is refused, never read as no arguments
  // (which would let optional ones fall back to their defaults). The text is
  // let go once parsed, so a capture's drafts are held once, in the parsed values.
  auto parsed = [&] {
    const std::string text = std::move(invocation.args);
    return json::parse(text);
  }();
  if (!parsed.ok()) {
    command_handlers::respond_command_result(
        responder,
        CommandReply::error(fmt::format("invalid args for command `{}`: {}", entry.name, parsed.error().full()),
                            parsed.error().kind()));
    return;
  }
  // The pointer leads into parsed, which therefore has to stay alive until Binder has finished,
  // since arguments are moved straight out of it.
  json::Value* payload = parsed.value().is_object() ? &parsed.value() : nullptr;
  ReadScope scope{context, entry.name, payload, entry.argument_keys(), 0, invocation.window_label};
  auto reply = Binder<Fn>::run(scope);
  // A failed read is answered with its outermost text and its kind. Argument errors lose nothing
  // by this, because argument_error has already put the full reason into that text.
  command_handlers::respond_command_result(
      responder,
      reply.ok() ? std::move(reply).value() : CommandReply::error(reply.error().outermost(), reply.error().kind()));
}

// ---- the table ----

constexpr CommandEntry entry(std::string_view name, CommandMode mode, std::initializer_list<std::string_view> keys) {
  CommandEntry e;
  e.name = name;
  e.mode = mode;
  // A row has room for five keys, which list_items_page and capture_item_with_assets fill. A
  // command with a sixth needs a larger array in CommandEntry first.
  for (const auto key : keys) e.keys[e.key_count++] = key;
  return e;
}

// Ties a name to its handler. List the keys in the order of the handler's JSON parameters: two of
// the same type in the wrong order still compile, and each parameter then receives the other's
// value.
template <auto Fn>
constexpr CommandEntry registered(std::string_view name, CommandMode mode,
                                  std::initializer_list<std::string_view> keys) {
  CommandEntry e = entry(name, mode, keys);
  e.invoke = &invoke_handler<Fn>;
  e.handler_json_arguments = Binder<Fn>::json_arguments;
  return e;
}

// Replaces the 64 KiB default on a copy of the row. It wraps registered, so a row without it
// visibly keeps the default.
constexpr CommandEntry capped(CommandEntry e, std::size_t max_args_bytes) {
  e.max_args_bytes = max_args_bytes;
  return e;
}

// ---- argument caps: what real content needs, as the page's JSON text ----

namespace capture = commands::application::capture_service;

// A page log line is cut to 16 KiB when it is written (escapes counted): its
// arguments need no more than this. Feedback holds 4,000 bytes of message and
// 12,000 of diagnostics.
constexpr std::size_t kRendererLogArgsBytes = 256 * 1024;
// Even with every byte escaped to six, 4,000 + 12,000 bytes come to 96,000, well under these
// 262,144; the rest is room for the other fields.
constexpr std::size_t kFeedbackArgsBytes = 256 * 1024;
// JSON escapes make a text up to six times its length (a control character
// is \u00XX): an item body at the store's limit still reaches the store,
// which refuses a longer one with its own text.
constexpr std::size_t kBodyArgsBytes = 6 * core::kMaxItemBodyBytes + kDefaultArgsBytes;
// One attachment's Base64 text from a paste or a file, and its name and type.
constexpr std::size_t kAttachmentArgsBytes = capture::kMaxAttachmentBase64Length + kDefaultArgsBytes;
// A capture's or an attach call's attachments, 100 MiB together as Base64 (each
// text padded), with the body and each attachment's name, type and size.
constexpr std::size_t kCaptureArgsBytes = (capture::kMaxCaptureAttachmentBytes + 2) / 3 * 4 +
                                          capture::kMaxAttachmentsPerCapture * (4 + kDefaultArgsBytes) + kBodyArgsBytes;
// The whole queue's order, every id of it: a million items and more.
constexpr std::size_t kReorderArgsBytes = std::size_t{64} << 20;

constexpr CommandMode kCall = CommandMode::in_call;
constexpr CommandMode kTask = CommandMode::task;
constexpr CommandMode kRead = CommandMode::read;

// The size follows the rows: adding a row is all a new command needs here.
const auto kCommands = std::to_array<CommandEntry>({
    // items
    registered<&data::list_items>("list_items", kRead, {"view", "spaceId"}),
    registered<&data::list_items_page>("list_items_page", kRead, {"view", "spaceId", "spaceTypeId", "limit", "after"}),
    registered<&data::list_items_page_before>("list_items_page_before", kRead,
                                              {"view", "spaceId", "spaceTypeId", "limit", "before"}),
    registered<&data::count_items>("count_items", kRead, {"spaceId", "spaceTypeId"}),
    // On the task pool: it reads on a connection of its own, and an Inbox page
    // asked right after it must not wait behind its answer on the read lane.
    registered<&data::get_insights>("get_insights", kTask, {"now"}),
    registered<&data::search_items>("search_items", kTask, {"query", "spaceId", "spaceTypeId", "limit"}),
    registered<&data::get_next_item>("get_next_item", kRead, {"queueId", "afterItemId", "spaceId"}),
    capped(registered<&data::reorder_items>("reorder_items", kCall, {"queueId", "spaceId", "itemIds"}),
           kReorderArgsBytes),
    registered<&data::delete_item>("delete_item", kCall, {"itemId"}),
    registered<&data::restore_item>("restore_item", kCall, {"itemId"}),
    capped(registered<&data::update_item_body>("update_item_body", kCall, {"itemId", "body"}), kBodyArgsBytes),
    registered<&data::update_item_space>("update_item_space", kCall, {"itemId", "spaceId"}),
    registered<&data::set_item_starred>("set_item_starred", kCall, {"itemId", "starred"}),
    // Spaces and Space Types
    registered<&data::list_spaces>("list_spaces", kCall, {"includeArchived"}),
    registered<&data::create_space>("create_space", kCall, {"name", "spaceTypeId"}),
    registered<&data::rename_space>("rename_space", kCall, {"spaceId", "name"}),
    registered<&data::archive_space>("archive_space", kCall, {"spaceId"}),
    registered<&data::restore_space>("restore_space", kCall, {"spaceId"}),
    registered<&data::update_space_type>("update_space_type", kCall, {"spaceId", "spaceTypeId"}),
    registered<&data::list_space_types>("list_space_types", kCall, {"includeArchived"}),
    registered<&data::create_space_type>("create_space_type", kCall, {"name"}),
    registered<&data::rename_space_type>("rename_space_type", kCall, {"spaceTypeId", "name"}),
    registered<&data::archive_space_type>("archive_space_type", kCall, {"spaceTypeId", "replacementSpaceTypeId"}),
    registered<&data::restore_space_type>("restore_space_type", kCall, {"spaceTypeId"}),
    // capture
    capped(registered<&data::capture_item>("capture_item", kCall, {"body", "queueId", "spaceId", "source"}),
           kBodyArgsBytes),
    capped(registered<&data::capture_item_with_assets>("capture_item_with_assets", kTask,
                                                       {"body", "queueId", "spaceId", "source", "assets"}),
           kCaptureArgsBytes),
    capped(registered<&data::attach_assets_to_item>("attach_assets_to_item", kTask, {"itemId", "assets"}),
           kCaptureArgsBytes),
    registered<&data::detach_item_asset>("detach_item_asset", kTask, {"itemId", "assetId"}),
    registered<&data::get_capture_preferences>("get_capture_preferences", kCall, {}),
    registered<&data::set_capture_preferences>("set_capture_preferences", kCall, {"preferences"}),
    // attachment drafts
    registered<&qcc::prepare_capture_asset>("prepare_capture_asset", kTask, {"mode"}),
    capped(registered<&data::prepare_capture_asset_from_paste>("prepare_capture_asset_from_paste", kCall,
                                                               {"bytesBase64", "mimeType", "width", "height"}),
           kAttachmentArgsBytes),
    registered<&data::prepare_capture_asset_from_file>("prepare_capture_asset_from_file", kTask, {"path"}),
    capped(registered<&data::prepare_capture_asset_from_file_bytes>("prepare_capture_asset_from_file_bytes", kTask,
                                                                    {"bytesBase64", "filename"}),
           kAttachmentArgsBytes),
    // attachment files
    registered<&data::choose_attachment_paths>("choose_attachment_paths", kTask, {}),
    registered<&data::open_item_asset>("open_item_asset", kTask, {"relativePath"}),
    registered<&data::resolve_item_asset_path>("resolve_item_asset_path", kCall, {"relativePath"}),
    registered<&data::resolve_item_asset_thumbnail_path>("resolve_item_asset_thumbnail_path", kTask, {"assetId"}),
    // backups
    registered<&backups::export_backup>("export_backup", kTask, {"outputPath"}),
    registered<&backups::inspect_backup>("inspect_backup", kTask, {"inputPath"}),
    registered<&backups::import_backup>("import_backup", kTask, {"inputPath", "confirmReplace"}),
    registered<&backups::choose_backup_export_path>("choose_backup_export_path", kTask, {}),
    registered<&backups::choose_backup_import_path>("choose_backup_import_path", kTask, {}),
    // Cloud Sync
    registered<&syncc::sync_status>("sync_status", kCall, {}),
    registered<&syncc::sync_sign_out>("sync_sign_out", kCall, {"confirmedUnsent"}),
    registered<&syncc::sync_enable>("sync_enable", kCall, {}),
    registered<&syncc::sync_run_once>("sync_run_once", kCall, {}),
    registered<&syncc::sync_pause>("sync_pause", kCall, {}),
    registered<&syncc::sync_resume>("sync_resume", kCall, {}),
    registered<&command_handlers::sync_begin_browser_auth>("sync_begin_browser_auth", kCall, {}),
    registered<&command_handlers::sync_complete_browser_auth>("sync_complete_browser_auth", kCall,
                                                              {"authState", "code"}),
    // application and windows
    registered<&qcc::show_quick_capture>("show_quick_capture", kCall, {}),
    registered<&qcc::hide_quick_capture>("hide_quick_capture", kCall, {}),
    registered<&qcc::set_quick_capture_expanded>("set_quick_capture_expanded", kCall, {"expanded"}),
    registered<&qcc::get_quick_capture_shortcut_status>("get_quick_capture_shortcut_status", kCall, {}),
    registered<&qcc::configure_quick_capture_shortcut>("configure_quick_capture_shortcut", kTask, {}),
    registered<&qcc::get_capture_support>("get_capture_support", kCall, {}),
    registered<&appc::get_app_version>("get_app_version", kCall, {}),
    registered<&appc::check_for_update>("check_for_update", kTask, {}),
    registered<&appc::install_update>("install_update", kTask, {}),
    registered<&appc::open_update_download>("open_update_download", kCall, {"version", "url"}),
    capped(registered<&appc::record_renderer_log>("record_renderer_log", kCall, {"level", "message", "context"}),
           kRendererLogArgsBytes),
    capped(registered<&feedback::submit_feedback>("submit_feedback", kTask, {"request"}), kFeedbackArgsBytes),
});

// These bounds follow the table: list_items has 10 characters,
// prepare_capture_asset_from_file_bytes has 37. Adding a shorter or longer name means changing
// them too, or find_command refuses it although its row exists.
constexpr std::size_t kShortestName = 10;
constexpr std::size_t kLongestName = 37;

// Runs the command and makes sure a failure escaping it still answers the call.
void run_answered(const DispatchContext& context, const CommandEntry& command, host::Invocation& invocation,
                  host::Responder& responder) {
  // The catch sits around the call itself, so it works alike on the delivering thread, the task
  // pool and the read lane. Without it the page would get no answer to a call whose handler
  // throws.
  try {
    command.invoke(context, command, invocation, responder);
  } catch (const std::exception& e) {
    responder.reject(fmt::format("Command {} failed: {}", command.name, e.what()));
  } catch (...) {
    responder.reject(fmt::format("Command {} failed", command.name));
  }
}

}  // namespace

// The span views a table that lasts as long as the program, so entries taken from it may be kept
// by address.
std::span<const CommandEntry> command_table() { return kCommands; }

// main gives this function to the host as its argument cap, so the host and the check in
// dispatch_command work from the same number for a command.
std::size_t max_args_bytes_of(std::string_view name) {
  const CommandEntry* command = find_command(name);
  return command != nullptr ? command->max_args_bytes : kDefaultArgsBytes;
}

const CommandEntry* find_command(std::string_view name) {
  // A name of impossible length is refused before the table is scanned: "list_item" with 9
  // characters ends here, while a wrong name of 10 characters is compared with the rows and ends
  // in null.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto& command : kCommands) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

void run_command(const DispatchContext& context, const CommandEntry& command, host::Invocation&& invocation,
                 host::Responder&& responder) {
  // A read without a lane in its context is not an error: it runs in the call, as an in_call
  // command does.
  const bool on_read_lane = command.mode == CommandMode::read && context.reads;
  if (command.mode == CommandMode::in_call || (command.mode == CommandMode::read && !on_read_lane)) {
    run_answered(context, command, invocation, responder);
    return;
  }
  // A task owns the whole call; it reads its arguments itself, off the delivering thread.
  struct PendingCall {
    // A copy, so its shared pointers keep the managed services alive until the work has run,
    // whatever happens to the caller's context. The host inside is still a plain reference and
    // must outlive all spawned work.
    DispatchContext context;
    host::Invocation invocation;
    host::Responder responder;
  };
  // The call's copy leaves the lane out: a lane must not own itself.
  auto call = std::make_shared<PendingCall>(PendingCall{DispatchContext{context.host, context.managed, nullptr},
                                                        std::move(invocation), std::move(responder)});
  // Only the address is kept. That suits rows of the static table; an entry built elsewhere would
  // have to live until the spawned work has finished.
  const CommandEntry* entry_ptr = &command;
  // The closure holds the call through a shared pointer, so copying the closure does not copy the
  // arguments or the responder. The call is freed with the last copy.
  auto work = [call, entry_ptr] { run_answered(call->context, *entry_ptr, call->invocation, call->responder); };
  if (on_read_lane) {
    context.reads->spawn(std::move(work));
  } else {
    context.host.spawn_task(std::move(work));
  }
}

// On false neither the invocation nor the responder has been moved from, so the caller still holds
// a whole call to reject. On true it has given both up.
bool dispatch_command(const DispatchContext& context, host::Invocation&& invocation, host::Responder&& responder) {
  const CommandEntry* command = find_command(invocation.command);
  if (command == nullptr) return false;
  // The cap itself is still accepted: with the default, 65,536 bytes pass and 65,537 are rejected.
  // Checking here, before anything is parsed or queued, keeps an oversized text from taking a pool
  // thread. The rejection is an answer, hence true.
  if (invocation.args.size() > command->max_args_bytes) {
    responder.reject(host::arguments_too_long_text(command->name, invocation.args.size(), command->max_args_bytes));
    return true;
  }
  // command points into the table and not at the invocation's own name, so it stays valid when the
  // invocation is moved.
  run_command(context, *command, std::move(invocation), std::move(responder));
  return true;
}

// The returned handler shares ownership of the context, which keeps the managed state and the read
// lane alive with it. The host is held by reference and is not kept alive this way.
host::CommandHandler make_command_handler(std::shared_ptr<const DispatchContext> context) {
  return [context = std::move(context)](host::Invocation&& invocation, host::Responder&& responder) {
    return dispatch_command(*context, std::move(invocation), std::move(responder));
  };
}

// A single thread is what keeps reads in order. With two, a later page of items could be answered
// before an earlier one.
std::shared_ptr<support::ThreadPool> make_read_lane() { return std::make_shared<support::ThreadPool>(1); }

}  // namespace quenvale::desktop_app
