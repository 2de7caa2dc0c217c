#pragma once
// The store's items as the page shows them: capture and edits, the lists,
// counts, searches and Insights, attachment files and thumbnails, and the
// capture preferences. Implemented by QuenvaleStore (core/store.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/decoded_capture_asset.hpp"
#include "core/insights.hpp"
#include "core/store_handle.hpp"
#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::core {

namespace queries {
struct SearchBounds;  // core/queries.hpp
}

// The longest item body a capture or an edit takes. Every entry of a backup
// archive must hold what the store can hold, and the data file renders
// every body; the limit also keeps one capture's cost small.
inline constexpr std::size_t kMaxItemBodyBytes = 1'048'576;
inline constexpr std::string_view kItemBodyTooLong = "item body exceeds the 1 MiB limit (1048576 bytes)";

class ItemStore {
 public:
  // ---- Items: capture and edits -------------------------------------------

  virtual Result<ConsumableItem> capture_item_with_assets(std::string_view body, std::optional<QueueId> queue,
                                                          std::optional<std::string> space_id, std::string_view source,
                                                          std::vector<DecodedCaptureAsset> assets) = 0;
  virtual Result<std::vector<ConsumableItem>> reorder_items(QueueId queue, std::optional<std::string> space_id,
                                                            const std::vector<std::string>& item_ids) = 0;
  virtual Result<ConsumableItem> set_item_starred(std::string_view item_id, bool starred) = 0;
  virtual Result<ConsumableItem> update_item_body(std::string_view item_id, std::string_view body) = 0;
  virtual Result<ConsumableItem> update_item_space(std::string_view item_id, std::string_view space_id) = 0;
  virtual Result<ConsumableItem> delete_item(std::string_view item_id) = 0;
  virtual Result<ConsumableItem> restore_item(std::string_view item_id) = 0;
  virtual Result<ConsumableItem> attach_assets_to_item(std::string_view item_id,
                                                       std::vector<DecodedCaptureAsset> assets) = 0;
  virtual Result<ConsumableItem> detach_asset_from_item(std::string_view item_id, std::string_view asset_id) = 0;

  // ---- Attachment files and thumbnails --------------------------------------

  // The data root joined with a relative path under "assets/items/", only
  // for a path that an item_assets row names.
  virtual Result<std::filesystem::path> resolve_registered_asset_path(std::string_view relative_path) = 0;
  // The cached thumbnail's path, made first when missing or unusable.
  virtual Result<std::filesystem::path> resolve_item_asset_thumbnail_path(std::string_view asset_id) = 0;

  // ---- Items: queries and search ------------------------------------------

  // view: "inbox", "questions", "starred" or "trash".
  virtual Result<std::vector<ConsumableItem>> list_items(std::string_view view,
                                                         std::optional<std::string> space_id) = 0;
  // At most `limit` items of the view after the row named by `after` (a
  // cursor of an earlier page); a Space filter wins over a Space Type filter.
  virtual Result<ItemPage> list_items_page(std::string_view view, std::optional<std::string> space_id,
                                           std::optional<std::string> space_type_id, std::uint64_t limit,
                                           std::optional<std::string> after) = 0;
  // At most `limit` items of the view that end just before the row named by
  // `before` (the view's end without one), in the view's order; `next` names
  // the page's first row, the cursor of the page before it.
  virtual Result<ItemPage> list_items_page_before(std::string_view view, std::optional<std::string> space_id,
                                                  std::optional<std::string> space_type_id, std::uint64_t limit,
                                                  std::optional<std::string> before) = 0;
  virtual Result<ViewCounts> count_items(const std::optional<std::string>& space_id,
                                         const std::optional<std::string>& space_type_id) = 0;
  // The Insights aggregate of every Space at `now_ms` (Unix milliseconds).
  // With a reading connection it is kept between asks and read again only
  // once the file has changed or the range starts on another day.
  virtual Result<InsightsSummary> insights_summary(std::int64_t now_ms) = 0;
  virtual Result<std::optional<ConsumableItem>> get_next_item(QueueId queue, std::optional<std::string> after_item_id,
                                                              std::optional<std::string> space_id) = 0;
  // limit 0 means the default.
  virtual Result<std::vector<ConsumableItem>> search_items(std::string_view query, std::optional<std::string> space_id,
                                                           std::optional<std::string> space_type_id,
                                                           std::uint64_t limit) = 0;
  // The same search with whether it stopped before it had seen every match.
  virtual Result<SearchPage> search_items_page(std::string_view query, std::optional<std::string> space_id,
                                               std::optional<std::string> space_type_id, std::uint64_t limit) = 0;
  // The same within other bounds than the defaults.
  virtual Result<SearchPage> search_items_page(std::string_view query, std::optional<std::string> space_id,
                                               std::optional<std::string> space_type_id, std::uint64_t limit,
                                               const queries::SearchBounds& bounds) = 0;

  // ---- Capture preferences ------------------------------------------------

  virtual Result<CapturePreferences> get_capture_preferences() = 0;
  virtual Result<CapturePreferences> set_capture_preferences(const CapturePreferences& preferences) = 0;

 protected:
  ItemStore() = default;
  ~ItemStore() = default;
  ItemStore(const ItemStore&) = default;
  ItemStore& operator=(const ItemStore&) = default;
};

}  // namespace quenvale::core
