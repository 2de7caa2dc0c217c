// Fuzzes the strict JSON reader and the record readers built on it. Whatever
// a reader accepts must write out and read back as the same record, and its
// tree must stay within the reader's memory budget.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/types.hpp"
#include "support/json.hpp"

namespace {

namespace core = quenvale::core;
namespace json = quenvale::support::json;

// A record read, written and read again must come back equal.
template <class T, class Read, class Write>
void round_trip(const json::Value& value, Read read, Write write) {
  auto first = read(value);
  if (!first.ok()) {
    if (first.error().full().empty()) std::abort();
    return;
  }
  auto reparsed = json::parse(write(first.value()));
  if (!reparsed.ok()) std::abort();
  auto second = read(reparsed.value());
  if (!second.ok() || !(second.value() == first.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    if (parsed.error().full().empty()) std::abort();
    return 0;
  }
  const json::Value& v = parsed.value();
  // A tree the reader builds stays within its budget.
  if (json::tree_bytes(v) > json::memory_budget(size)) std::abort();
  // What the reader accepts, the writer writes and the reader takes again.
  auto again = json::parse(json::dump(v));
  if (!again.ok() || again.value() != v) std::abort();

  round_trip<core::ItemAsset>(v, core::item_asset_from_value, core::serialize_item_asset);
  round_trip<core::ConsumableItem>(v, core::consumable_item_from_value, core::serialize_consumable_item);
  round_trip<std::vector<core::ConsumableItem>>(v, core::consumable_items_from_value, core::serialize_consumable_items);
  round_trip<core::Space>(v, core::space_from_value, core::serialize_space);
  round_trip<std::vector<core::Space>>(v, core::spaces_from_value, core::serialize_spaces);
  round_trip<core::SpaceType>(v, core::space_type_from_value, core::serialize_space_type);
  round_trip<std::vector<core::SpaceType>>(v, core::space_types_from_value, core::serialize_space_types);
  round_trip<core::CapturePreferences>(v, core::capture_preferences_from_value, core::serialize_capture_preferences);
  round_trip<core::CaptureAssetDraftInput>(v, core::capture_asset_draft_from_value,
                                           core::serialize_capture_asset_draft);
  round_trip<core::SyncSnapshot>(v, core::sync_snapshot_from_value, core::serialize_sync_snapshot);
  round_trip<core::BackupArchiveData>(v, core::backup_archive_data_from_value,
                                      core::serialize_backup_archive_data_pretty);
  static_cast<void>(core::item_assets_from_value(v));
  return 0;
}
