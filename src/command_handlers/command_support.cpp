/*
 * Turns results and failures into the texts a command hands back, and sends the change events.
 * Both error-text functions give the page one line, and text_ending_in_cause passes a damaged
 * database on to shown_error_text, which logs it and adds the advice. The record overloads of
 * emit_items_changed serialize their argument and meet in emit_items_changed_json, so they share
 * one event name. Nothing here keeps state between calls.
 */
#include "command_handlers/command_support.hpp"

#include <fmt/format.h>

#include "core/store_upkeep.hpp"
#include "core/sync_state.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace quenvale::command_handlers {

std::string shown_error_text(const support::Error& error) {
  // Other kinds return their step without a log line here.
  if (error.kind() != support::ErrorKind::damaged) return error.outermost();
  support::log::error(support::log::target::kStorage, "command failed on a damaged database file: {}", error.full());
  return fmt::format("{}: {}", error.outermost(), core::kDatabaseDamaged);
}

std::string text_ending_in_cause(const support::Error& error, std::string_view target) {
  if (error.kind() == support::ErrorKind::damaged) return shown_error_text(error);
  support::log::warn(target, "command failed: {}", error.full());
  const std::string& step = error.outermost();
  const std::string& cause = error.root();
  // A lone step is its own cause. Step "save item" with cause "disk full" gives "save item: disk
  // full"; a step that already reads "save item: disk full" is returned unchanged.
  if (error.chain().size() < 2 || step.ends_with(cause)) return step;
  return fmt::format("{}: {}", step, cause);
}

void respond_command_result(host::Responder& responder, CommandReply reply) {
  if (reply.ok) {
    responder.resolve(std::move(reply.text));
  } else {
    responder.reject(std::move(reply.text), reply.kind);
  }
}

std::string path_text_json(const std::string& path_text) {
  std::string out;
  support::json::append_quoted(out, path_text);
  return out;
}

std::string path_texts_json(const std::vector<std::string>& path_texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < path_texts.size(); ++i) {
    if (i != 0) out += ',';
    support::json::append_quoted(out, path_texts[i]);
  }
  out += ']';
  return out;
}

void emit_items_changed_json(AppHandle app, const std::string& payload_json) {
  static_cast<void>(app.emit(kItemsChangedEvent, payload_json));
}

void emit_items_changed(AppHandle app, const core::ConsumableItem& item) {
  emit_items_changed_json(app, core::serialize_consumable_item(item));
}

void emit_items_changed(AppHandle app, const core::Space& space) {
  emit_items_changed_json(app, core::serialize_space(space));
}

void emit_items_changed(AppHandle app, const core::SpaceType& type) {
  emit_items_changed_json(app, core::serialize_space_type(type));
}

void emit_sync_status_changed(AppHandle app, const core::SyncStatus& status) {
  static_cast<void>(app.emit(kSyncStatusChangedEvent, status.serialize()));
}

std::string blocking_step_failure(std::string_view what) { return fmt::format("blocking task failed: {}", what); }

}  // namespace quenvale::command_handlers
