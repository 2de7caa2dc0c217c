/*
 * Supplies the strings record_local_op binds into op_log's entity_type and op_type columns, and
 * the layout number JournalledWrite::journal stores beside each payload. A new operation type also
 * needs an entry in kOpTypes in journal.cpp, because all_op_types answers a span over that array.
 */
#pragma once
// The operation journal's names: the records it journals, its operation
// types and their payload layouts.

#include <cstdint>
#include <span>
#include <string_view>

namespace quenvale::core::store_facade {

namespace entity_type {
// pending_sync_asset_paths_of_item spells this value out in its SQL, so both must change together.
inline constexpr std::string_view kItem = "item";
inline constexpr std::string_view kSpace = "space";
inline constexpr std::string_view kSpaceType = "space_type";
}  // namespace entity_type

namespace op_type {
// Both pending asset queries repeat this text and "item.attach_assets" as SQL literals; changed
// only here, new rows would escape them.
inline constexpr std::string_view kItemCreate = "item.create";
inline constexpr std::string_view kItemAttachAssets = "item.attach_assets";
inline constexpr std::string_view kItemDetachAsset = "item.detach_asset";
inline constexpr std::string_view kItemUpdateStar = "item.update_star";
inline constexpr std::string_view kItemReorder = "item.reorder";
inline constexpr std::string_view kItemDelete = "item.delete";
inline constexpr std::string_view kItemRestore = "item.restore";
// For an item, record_local_op deletes its earlier pending rows of this type before inserting the
// new one.
inline constexpr std::string_view kItemUpdateBody = "item.update_body";
inline constexpr std::string_view kItemUpdateSpace = "item.update_space";
inline constexpr std::string_view kSpaceCreate = "space.create";
inline constexpr std::string_view kSpaceRename = "space.rename";
inline constexpr std::string_view kSpaceUpdateType = "space.update_type";
inline constexpr std::string_view kSpaceArchive = "space.archive";
inline constexpr std::string_view kSpaceRestore = "space.restore";
inline constexpr std::string_view kSpaceTypeCreate = "space_type.create";
inline constexpr std::string_view kSpaceTypeRename = "space_type.rename";
inline constexpr std::string_view kSpaceTypeArchive = "space_type.archive";
inline constexpr std::string_view kSpaceTypeRestore = "space_type.restore";
}  // namespace op_type

// Every operation type, in the journal's table order.
std::span<const std::string_view> all_op_types();

// "item.reorder" payloads have layout 2; every other type 6.
inline constexpr std::int64_t kReorderPayloadVersion = 2;
inline constexpr std::int64_t kPayloadVersion = 6;
// Tests only for kItemReorder, so an unknown type gets 6, not an error: "item.reorder" gives 2,
// "space.rename" 6.
std::int64_t payload_version_for(std::string_view op_type);

}  // namespace quenvale::core::store_facade
