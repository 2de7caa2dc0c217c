#pragma once
// The records and enumerations the program passes around, with their JSON
// forms. Records are plain values; writers emit keys in declared order with
// null for an empty optional; readers are strict (see support/json.hpp).

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::support::json {
class Writer;
}  // namespace quenvale::support::json

namespace quenvale::core {

using support::Result;

enum class CaptureMode { screen, area, window, paste, file };
enum class QueueId { inbox, questions };
enum class ItemStatus { inbox, deleted };
enum class ItemKind { plain, question };
enum class SpaceStatus { active, archived };
enum class AssetKind { image, file };

std::string_view to_string(CaptureMode v);
std::string_view to_string(QueueId v);
std::string_view to_string(ItemStatus v);
std::string_view to_string(ItemKind v);
std::string_view to_string(SpaceStatus v);
std::string_view to_string(AssetKind v);

// Exact, case-sensitive parsers: "unknown capture mode: {}", "unknown queue id: {}", ...
Result<CaptureMode> capture_mode_from_text(std::string_view text);
Result<QueueId> queue_id_from_text(std::string_view text);
Result<ItemStatus> item_status_from_text(std::string_view text);
Result<ItemKind> item_kind_from_text(std::string_view text);
Result<SpaceStatus> space_status_from_text(std::string_view text);

inline constexpr std::string_view kGeneralSpaceId = "space_general";
inline constexpr std::string_view kOtherSpaceTypeId = "space_type_other";
inline constexpr std::size_t kPinnedSlotCount = 9;
// The most characters (Unicode scalar values, after trimming) a Space or Space Type name has.
inline constexpr std::size_t kMaxNameCharacters = 80;
// The most bytes a name is given in, before trimming; a longer one is refused unread.
inline constexpr std::size_t kMaxNameBytes = 1024;

struct ItemAsset {
  std::string id;
  std::string item_id;
  std::string kind;  // "image" or "file", carried unchanged
  CaptureMode capture_mode = CaptureMode::file;
  std::string mime_type;
  std::string filename;
  std::string relative_path;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string created_at;

  bool operator==(const ItemAsset&) const = default;
};

struct ConsumableItem {
  std::string id;
  std::string body;
  std::string body_format;  // "plain" or "markdown", carried unchanged
  ItemStatus status = ItemStatus::inbox;
  ItemKind kind = ItemKind::plain;
  QueueId queue_id = QueueId::inbox;
  std::string space_id;
  std::string space_name;
  std::string sort_key;
  std::string source;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> purge_after;
  std::optional<std::string> starred_at;
  std::vector<ItemAsset> assets;

  bool operator==(const ConsumableItem&) const = default;
};

struct Space {
  std::string id;
  std::string name;
  std::string space_type_id = std::string(kOtherSpaceTypeId);
  SpaceStatus status = SpaceStatus::active;
  bool is_system = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;

  bool operator==(const Space&) const = default;
};

struct SpaceType {
  std::string id;
  std::string name;
  std::int64_t sort_order = 0;
  SpaceStatus status = SpaceStatus::active;
  bool is_system = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;

  bool operator==(const SpaceType&) const = default;
};

struct CapturePreferences {
  // Only whole-screen capture is built: a default of area or window would fail every screenshot.
  CaptureMode default_mode = CaptureMode::screen;
  std::optional<std::string> last_space_id = std::string(kGeneralSpaceId);
  std::vector<std::optional<std::string>> pinned_space_ids = std::vector<std::optional<std::string>>(kPinnedSlotCount);

  bool operator==(const CapturePreferences&) const = default;
};

struct CaptureAssetDraftInput {
  CaptureMode mode = CaptureMode::file;
  AssetKind kind = AssetKind::file;
  std::string mime_type;
  std::string original_filename;
  std::string bytes_base64;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const CaptureAssetDraftInput&) const = default;
};

struct SyncSnapshot {
  std::int64_t payload_version = 6;
  std::string created_at;
  std::vector<SpaceType> space_types;  // may be absent when read
  std::vector<Space> spaces;
  std::vector<ConsumableItem> items;

  bool operator==(const SyncSnapshot&) const = default;
};

// Why a page of a search is not the best of every match: `unranked`, the
// terms match too many items to rank, so the page holds the most recently
// updated of them all; `stopped`, the search ran out of time, so it holds
// what was found by then. `none` also when a page holds every match.
enum class SearchCut { none, unranked, stopped };
std::string_view to_string(SearchCut v);

// One page of a search.
struct SearchPage {
  std::vector<ConsumableItem> items;
  SearchCut cut = SearchCut::none;
};

// One page of a list view: `next` is the cursor of the following page, absent
// on the last; `total` counts the whole view under the same filter.
struct ItemPage {
  std::vector<ConsumableItem> items;
  std::int64_t total = 0;
  std::optional<std::string> next;
};

// How many items each list view holds under one filter.
struct ViewCounts {
  std::int64_t inbox = 0;
  std::int64_t questions = 0;
  std::int64_t starred = 0;
  std::int64_t trash = 0;
};

struct BackupArchiveData {
  std::uint32_t schema_version = 3;
  std::string exported_at;
  std::string app_version;
  std::vector<SpaceType> space_types;  // may be absent when read
  std::vector<Space> spaces;
  std::vector<ConsumableItem> items;

  bool operator==(const BackupArchiveData&) const = default;
};

// Writers: compact JSON text, keys in declared order, null for an empty optional.
std::string serialize_consumable_item(const ConsumableItem& item);
std::string serialize_consumable_items(const std::vector<ConsumableItem>& items);
std::string serialize_item_asset(const ItemAsset& asset);
std::string serialize_space(const Space& space);
std::string serialize_spaces(const std::vector<Space>& spaces);
std::string serialize_space_type(const SpaceType& type);
std::string serialize_space_types(const std::vector<SpaceType>& types);
std::string serialize_capture_preferences(const CapturePreferences& prefs);
std::string serialize_capture_asset_draft(const CaptureAssetDraftInput& draft);
std::string serialize_sync_snapshot(const SyncSnapshot& snapshot);
std::string serialize_search_page(const SearchPage& page);
std::string serialize_item_page(const ItemPage& page);
std::string serialize_view_counts(const ViewCounts& counts);
// Indented form used inside backup archives; same keys, same order.
std::string serialize_backup_archive_data_pretty(const BackupArchiveData& data);

// The same pretty text written a piece at a time, so a large store is never
// held whole: the head (every member but the items) on construction, then
// each item, then the end. `take_text` hands over what was written since the
// last call.
class BackupArchiveDataWriter {
 public:
  // `head.items` is not written; the items come through `item`.
  explicit BackupArchiveDataWriter(const BackupArchiveData& head);
  BackupArchiveDataWriter(const BackupArchiveDataWriter&) = delete;
  BackupArchiveDataWriter& operator=(const BackupArchiveDataWriter&) = delete;
  ~BackupArchiveDataWriter();

  void item(const ConsumableItem& item);
  void finish();
  [[nodiscard]] std::string take_text();

 private:
  std::unique_ptr<support::json::Writer> writer_;
};

// Reads backup data from a byte source with the rules of
// `deserialize_backup_archive_data`, holding one item at a time: each item
// goes to `on_item` in order and the answer is the rest (`items` empty).
// Space Types and Spaces are kept, within a bound on their bytes.
using BackupItemVisitor = std::function<support::Status(ConsumableItem&&)>;
Result<BackupArchiveData> read_backup_archive_data_stream(
    const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& source, const BackupItemVisitor& on_item);
// The same, and `on_head` gets every member but the items before the first
// item when the text gives them all before its items (as the writer does);
// else it is not called and the answer is the head.
using BackupHeadVisitor = std::function<support::Status(const BackupArchiveData&)>;
Result<BackupArchiveData> read_backup_archive_data_stream(
    const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& source, const BackupHeadVisitor& on_head,
    const BackupItemVisitor& on_item);

// In-memory objects (keys in ascending byte order), for journal and sync payloads.
nlohmann::json item_asset_to_value(const ItemAsset& asset);
nlohmann::json consumable_item_to_value(const ConsumableItem& item);
nlohmann::json space_to_value(const Space& space);
nlohmann::json space_type_to_value(const SpaceType& type);
nlohmann::json sync_snapshot_to_value(const SyncSnapshot& snapshot);

// Readers from an already parsed JSON value (command arguments, sync payloads).
// Failures use the shared reader texts of support/json.hpp ("missing field
// `spaceName`", "unknown variant `Inbox`, expected `inbox` or `deleted` for
// field `status`", ...). A record may also be given as a JSON array of its
// values in declared order; trailing defaulted fields may be left off there.
Result<CaptureMode> capture_mode_from_value(const nlohmann::json& v);
Result<QueueId> queue_id_from_value(const nlohmann::json& v);
Result<ItemKind> item_kind_from_value(const nlohmann::json& v);
Result<ItemStatus> item_status_from_value(const nlohmann::json& v);
Result<SpaceStatus> space_status_from_value(const nlohmann::json& v);
Result<AssetKind> asset_kind_from_value(const nlohmann::json& v);

Result<ItemAsset> item_asset_from_value(const nlohmann::json& v);
Result<std::vector<ItemAsset>> item_assets_from_value(const nlohmann::json& v);
Result<ConsumableItem> consumable_item_from_value(const nlohmann::json& v);
Result<std::vector<ConsumableItem>> consumable_items_from_value(const nlohmann::json& v);
Result<Space> space_from_value(const nlohmann::json& v);
Result<std::vector<Space>> spaces_from_value(const nlohmann::json& v);
Result<SpaceType> space_type_from_value(const nlohmann::json& v);
Result<std::vector<SpaceType>> space_types_from_value(const nlohmann::json& v);
Result<CapturePreferences> capture_preferences_from_value(const nlohmann::json& v);
Result<CaptureAssetDraftInput> capture_asset_draft_from_value(const nlohmann::json& v);
// The same, moving the Base64 text (up to 33 MiB) out of `v` instead of copying it.
Result<CaptureAssetDraftInput> take_capture_asset_draft(nlohmann::json&& v);
Result<SyncSnapshot> sync_snapshot_from_value(const nlohmann::json& v);
Result<BackupArchiveData> backup_archive_data_from_value(const nlohmann::json& v);

// Readers from JSON text (strict parse: duplicate keys, syntax errors and
// trailing characters refused).
Result<std::vector<ConsumableItem>> deserialize_consumable_items(std::string_view text);
Result<CapturePreferences> deserialize_capture_preferences(std::string_view text);
Result<SyncSnapshot> deserialize_sync_snapshot(std::string_view text);
Result<BackupArchiveData> deserialize_backup_archive_data(std::string_view text);

}  // namespace quenvale::core
