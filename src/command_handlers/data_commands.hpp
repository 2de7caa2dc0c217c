#pragma once
// Commands over user data: items, Spaces and Space Types, capture,
// attachment drafts and attachment files. JSON arguments come first, in
// reading order, then the host values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_handlers/app_state.hpp"
#include "command_handlers/command_support.hpp"

namespace quenvale::command_handlers::data_commands {

// ---- items ----
CommandReply list_items(std::string view, std::optional<std::string> space_id, const AppState& state);
CommandReply list_items_page(std::string view, std::optional<std::string> space_id,
                             std::optional<std::string> space_type_id, std::uint64_t limit,
                             std::optional<std::string> after, const AppState& state);
CommandReply count_items(std::optional<std::string> space_id, std::optional<std::string> space_type_id,
                         const AppState& state);
CommandReply get_insights(std::int64_t now, const AppState& state);
// Background task.
CommandReply search_items(std::string query, std::optional<std::string> space_id,
                          std::optional<std::string> space_type_id, std::optional<std::uint64_t> limit,
                          const AppState& state);
CommandReply get_next_item(std::string queue_id, std::optional<std::string> after_item_id,
                           std::optional<std::string> space_id, const AppState& state);
CommandReply reorder_items(std::string queue_id, std::optional<std::string> space_id, std::vector<std::string> item_ids,
                           const AppState& state, AppHandle app);
CommandReply delete_item(std::string item_id, const AppState& state, AppHandle app);
CommandReply restore_item(std::string item_id, const AppState& state, AppHandle app);
CommandReply update_item_body(std::string item_id, std::string body, const AppState& state, AppHandle app);
CommandReply update_item_space(std::string item_id, std::string space_id, const AppState& state, AppHandle app);
CommandReply set_item_starred(std::string item_id, bool starred, const AppState& state, AppHandle app);

// ---- Spaces and Space Types ----
CommandReply list_spaces(std::optional<bool> include_archived, const AppState& state);
CommandReply create_space(std::string name, std::optional<std::string> space_type_id, const AppState& state,
                          AppHandle app);
CommandReply rename_space(std::string space_id, std::string name, const AppState& state, AppHandle app);
CommandReply archive_space(std::string space_id, const AppState& state, AppHandle app);
CommandReply restore_space(std::string space_id, const AppState& state, AppHandle app);
CommandReply update_space_type(std::string space_id, std::string space_type_id, const AppState& state, AppHandle app);
CommandReply list_space_types(std::optional<bool> include_archived, const AppState& state);
CommandReply create_space_type(std::string name, const AppState& state, AppHandle app);
CommandReply rename_space_type(std::string space_type_id, std::string name, const AppState& state, AppHandle app);
CommandReply archive_space_type(std::string space_type_id, std::optional<std::string> replacement_space_type_id,
                                const AppState& state, AppHandle app);
CommandReply restore_space_type(std::string space_type_id, const AppState& state, AppHandle app);

// ---- capture ----
CommandReply capture_item(std::string body, std::optional<std::string> queue_id, std::optional<std::string> space_id,
                          std::string source, const AppState& state, AppHandle app);
// Background task.
CommandReply capture_item_with_assets(std::string body, std::optional<std::string> queue_id,
                                      std::optional<std::string> space_id, std::string source,
                                      std::vector<core::CaptureAssetDraftInput> assets, const AppState& state,
                                      AppHandle app);
// Background tasks.
CommandReply attach_assets_to_item(std::string item_id, std::vector<core::CaptureAssetDraftInput> assets,
                                   const AppState& state, AppHandle app);
CommandReply detach_item_asset(std::string item_id, std::string asset_id, const AppState& state, AppHandle app);
CommandReply get_capture_preferences(const AppState& state);
CommandReply set_capture_preferences(core::CapturePreferences preferences, const AppState& state);

// ---- attachment drafts ----
CommandReply prepare_capture_asset_from_paste(std::string bytes_base64, std::string mime_type, std::int64_t width,
                                              std::int64_t height);
// Background tasks.
CommandReply prepare_capture_asset_from_file(std::string path);
CommandReply prepare_capture_asset_from_file_bytes(std::string bytes_base64, std::string filename);

// ---- attachment files ----
// Background tasks.
CommandReply choose_attachment_paths(AppHandle app);
CommandReply open_item_asset(std::string relative_path, const AppState& state, AppHandle app);
CommandReply resolve_item_asset_thumbnail_path(std::string asset_id, const AppState& state);
CommandReply resolve_item_asset_path(std::string relative_path, const AppState& state);

}  // namespace quenvale::command_handlers::data_commands
