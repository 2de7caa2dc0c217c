/*
 * Declares the commands that read and change items, Spaces and Space Types, and those that bring
 * attachments in and find them again. The calls that use stored data share one AppState, passed as
 * a const reference; those that change items, Spaces or Space Types also take an AppHandle, while
 * the reads beside them do not. Attachments go in two stages: a prepare call yields a
 * CaptureAssetDraftInput without being given AppState, and capture_item_with_assets or
 * attach_assets_to_item then takes a list of such drafts. Ids and text both travel as plain
 * strings, so the compiler will not notice two of them swapped.
 */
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
#include "core/insights.hpp"

namespace quenvale::command_handlers::data_commands {

// ---- items ----
Answer<std::vector<core::ConsumableItem>> list_items(std::string view, std::optional<std::string> space_id,
                                                     const AppState& state);
// Unlike search_items, this call requires a limit. It differs from list_items_page_before only in
// taking after instead of before, and both are optional strings in the same place, so calling the
// wrong one still compiles.
Answer<core::ItemPage> list_items_page(std::string view, std::optional<std::string> space_id,
                                       std::optional<std::string> space_type_id, std::uint64_t limit,
                                       std::optional<std::string> after, const AppState& state);
Answer<core::ItemPage> list_items_page_before(std::string view, std::optional<std::string> space_id,
                                              std::optional<std::string> space_type_id, std::uint64_t limit,
                                              std::optional<std::string> before, const AppState& state);
// Takes the two optional filters of the page calls but no view. To show counts beside a page, pass
// the same space_id and space_type_id to both.
Answer<core::ViewCounts> count_items(std::optional<std::string> space_id, std::optional<std::string> space_type_id,
                                     const AppState& state);
// The moment comes from the caller as a bare 64-bit integer; the type does not state its unit, so
// both sides must agree on it.
Answer<core::InsightsSummary> get_insights(std::int64_t now, const AppState& state);
// Background task.
Answer<core::SearchPage> search_items(std::string query, std::optional<std::string> space_id,
                                      std::optional<std::string> space_type_id, std::optional<std::uint64_t> limit,
                                      const AppState& state);
// The answer has two layers: it can be an error, or a success that holds no item. Callers must
// check the inner optional before using the item.
Answer<std::optional<core::ConsumableItem>> get_next_item(std::string queue_id,
                                                          std::optional<std::string> after_item_id,
                                                          std::optional<std::string> space_id, const AppState& state);
// The wanted order is the sequence of item_ids itself, so the list must not be sorted on its way
// here.
Answer<std::vector<core::ConsumableItem>> reorder_items(std::string queue_id, std::optional<std::string> space_id,
                                                        std::vector<std::string> item_ids, const AppState& state,
                                                        AppHandle app);
Answer<core::ConsumableItem> delete_item(std::string item_id, const AppState& state, AppHandle app);
Answer<core::ConsumableItem> restore_item(std::string item_id, const AppState& state, AppHandle app);
Answer<core::ConsumableItem> update_item_body(std::string item_id, std::string body, const AppState& state,
                                              AppHandle app);
// The Space is required here, while capture_item lets it be left out; this call cannot ask for no
// Space.
Answer<core::ConsumableItem> update_item_space(std::string item_id, std::string space_id, const AppState& state,
                                               AppHandle app);
// Takes the wanted value instead of flipping the current one, so repeating a request asks for the
// same state again.
Answer<core::ConsumableItem> set_item_starred(std::string item_id, bool starred, const AppState& state, AppHandle app);

// ---- Spaces and Space Types ----
Answer<std::vector<core::Space>> list_spaces(std::optional<bool> include_archived, const AppState& state);
Answer<core::Space> create_space(std::string name, std::optional<std::string> space_type_id, const AppState& state,
                                 AppHandle app);
Answer<core::Space> rename_space(std::string space_id, std::string name, const AppState& state, AppHandle app);
Answer<core::Space> archive_space(std::string space_id, const AppState& state, AppHandle app);
Answer<core::Space> restore_space(std::string space_id, const AppState& state, AppHandle app);
// Chooses which type a Space has and answers with the Space. Changing a type's own name is
// rename_space_type.
Answer<core::Space> update_space_type(std::string space_id, std::string space_type_id, const AppState& state,
                                      AppHandle app);
Answer<std::vector<core::SpaceType>> list_space_types(std::optional<bool> include_archived, const AppState& state);
Answer<core::SpaceType> create_space_type(std::string name, const AppState& state, AppHandle app);
Answer<core::SpaceType> rename_space_type(std::string space_type_id, std::string name, const AppState& state,
                                          AppHandle app);
// The replacement is optional and is itself a Space Type id, so swapping the two arguments
// compiles.
Answer<core::SpaceType> archive_space_type(std::string space_type_id,
                                           std::optional<std::string> replacement_space_type_id, const AppState& state,
                                           AppHandle app);
Answer<core::SpaceType> restore_space_type(std::string space_type_id, const AppState& state, AppHandle app);

// ---- capture ----
Answer<core::ConsumableItem> capture_item(std::string body, std::optional<std::string> queue_id,
                                          std::optional<std::string> space_id, std::string source,
                                          const AppState& state, AppHandle app);
// Background task.
Answer<core::ConsumableItem> capture_item_with_assets(std::string body, std::optional<std::string> queue_id,
                                                      std::optional<std::string> space_id, std::string source,
                                                      std::vector<core::CaptureAssetDraftInput> assets,
                                                      const AppState& state, AppHandle app);
// Background tasks.
Answer<core::ConsumableItem> attach_assets_to_item(std::string item_id,
                                                   std::vector<core::CaptureAssetDraftInput> assets,
                                                   const AppState& state, AppHandle app);
Answer<core::ConsumableItem> detach_item_asset(std::string item_id, std::string asset_id, const AppState& state,
                                               AppHandle app);
Answer<core::CapturePreferences> get_capture_preferences(const AppState& state);
// Takes a whole CapturePreferences, not a single field. To change one setting, start from the
// answer of get_capture_preferences and send the rest back with it.
Answer<core::CapturePreferences> set_capture_preferences(core::CapturePreferences preferences, const AppState& state);

// ---- attachment drafts ----
Answer<core::CaptureAssetDraftInput> prepare_capture_asset_from_paste(std::string bytes_base64, std::string mime_type,
                                                                      std::int64_t width, std::int64_t height);
// Background tasks.
Answer<core::CaptureAssetDraftInput> prepare_capture_asset_from_file(std::string path);
// Takes a filename where the paste variant takes a MIME type, width and height, so here the caller
// states neither type nor size.
Answer<core::CaptureAssetDraftInput> prepare_capture_asset_from_file_bytes(std::string bytes_base64,
                                                                           std::string filename);

// ---- attachment files ----
// Background tasks.
Answer<std::vector<std::string>> choose_attachment_paths(AppHandle app);
Answer<void> open_item_asset(std::string relative_path, const AppState& state, AppHandle app);
// Looks up by asset id, while resolve_item_asset_path and open_item_asset take a relative path.
// All of these are strings, so mixing them up is not caught at compile time.
Answer<std::string> resolve_item_asset_thumbnail_path(std::string asset_id, const AppState& state);
Answer<std::string> resolve_item_asset_path(std::string relative_path, const AppState& state);

}  // namespace quenvale::command_handlers::data_commands
