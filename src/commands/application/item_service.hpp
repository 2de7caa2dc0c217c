/*
 * Declares free functions that each take the store as their first argument and make one call on
 * it, so the caller owns the store and must keep it alive for the call. Identifiers travel as
 * plain text, and results are the core types, wrapped so that a failure is returned as a value.
 */
#pragma once
// Item reads and edits over the store; failures keep the store's chain and kind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store.hpp"

namespace quenvale::commands::application::item_service {

using core::ConsumableItem;
using core::QuenvaleStore;
using support::Result;

// Answers the whole list in one vector; the paged variant below takes a limit.
Result<std::vector<ConsumableItem>> list_items_command(QuenvaleStore& store, const std::string& view,
                                                       std::optional<std::string> space_id);
// Here the limit is required, whereas the search below may leave it out.
Result<core::ItemPage> list_items_page_command(QuenvaleStore& store, const std::string& view,
                                               std::optional<std::string> space_id,
                                               std::optional<std::string> space_type_id, std::uint64_t limit,
                                               std::optional<std::string> after);
// Both filters are optional and independent of each other in the signature.
Result<core::ViewCounts> count_items_command(QuenvaleStore& store, const std::optional<std::string>& space_id,
                                             const std::optional<std::string>& space_type_id);
Result<core::InsightsSummary> insights_summary_command(QuenvaleStore& store, std::int64_t now_ms);
Result<core::SearchPage> search_items_command(QuenvaleStore& store, const std::string& query,
                                              std::optional<std::string> space_id,
                                              std::optional<std::string> space_type_id,
                                              std::optional<std::uint64_t> limit);
// The queue text has to name a known queue, or the call fails before the store is asked.
Result<std::optional<ConsumableItem>> get_next_item_command(QuenvaleStore& store, const std::string& queue_id,
                                                            std::optional<std::string> after_item_id,
                                                            std::optional<std::string> space_id);
// Fails on an unknown queue text in the same way, before any order is changed.
Result<std::vector<ConsumableItem>> reorder_items_command(QuenvaleStore& store, const std::string& queue_id,
                                                          std::optional<std::string> space_id,
                                                          const std::vector<std::string>& item_ids);
// Hands back the item on success, as restoring does, and both need only its id.
Result<ConsumableItem> delete_item_command(QuenvaleStore& store, const std::string& item_id);
Result<ConsumableItem> restore_item_command(QuenvaleStore& store, const std::string& item_id);
Result<ConsumableItem> update_item_body_command(QuenvaleStore& store, const std::string& item_id,
                                                const std::string& body);
// The space is mandatory here, unlike the optional space filters of the reads.
Result<ConsumableItem> update_item_space_command(QuenvaleStore& store, const std::string& item_id,
                                                 const std::string& space_id);
Result<ConsumableItem> set_item_starred_command(QuenvaleStore& store, const std::string& item_id, bool starred);

}  // namespace quenvale::commands::application::item_service
