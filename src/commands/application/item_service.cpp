/*
 * Passes item reads and edits on to the caller's store and returns its results unchanged, keeping
 * no state of its own. Optional texts taken by value are moved into the store call. Where a queue
 * is named by text, it is parsed first, and a text that does not parse ends the call before the
 * store is touched.
 */
#include "commands/application/item_service.hpp"

namespace quenvale::commands::application::item_service {

Result<std::vector<ConsumableItem>> list_items_command(QuenvaleStore& store, const std::string& view,
                                                       std::optional<std::string> space_id) {
  return store.list_items(view, std::move(space_id));
}

// The limit is forwarded as given, with no default or cap applied at this level.
Result<core::ItemPage> list_items_page_command(QuenvaleStore& store, const std::string& view,
                                               std::optional<std::string> space_id,
                                               std::optional<std::string> space_type_id, std::uint64_t limit,
                                               std::optional<std::string> after) {
  return store.list_items_page(view, std::move(space_id), std::move(space_type_id), limit, std::move(after));
}

Result<core::ViewCounts> count_items_command(QuenvaleStore& store, const std::optional<std::string>& space_id,
                                             const std::optional<std::string>& space_type_id) {
  return store.count_items(space_id, space_type_id);
}

// The current time comes from the caller; no clock is read here.
Result<core::InsightsSummary> insights_summary_command(QuenvaleStore& store, std::int64_t now_ms) {
  return store.insights_summary(now_ms);
}

Result<core::SearchPage> search_items_command(QuenvaleStore& store, const std::string& query,
                                              std::optional<std::string> space_id,
                                              std::optional<std::string> space_type_id,
                                              std::optional<std::uint64_t> limit) {
  // An absent limit becomes 0, so the store cannot tell it from an explicit 0; a limit of 25
  // arrives as 25.
  return store.search_items_page(query, std::move(space_id), std::move(space_type_id), limit.value_or(0));
}

// Success can still carry no item, so callers check the result first and then the optional inside
// it.
Result<std::optional<ConsumableItem>> get_next_item_command(QuenvaleStore& store, const std::string& queue_id,
                                                            std::optional<std::string> after_item_id,
                                                            std::optional<std::string> space_id) {
  QV_TRY(const auto queue, core::queue_id_from_text(queue_id));
  return store.get_next_item(queue, std::move(after_item_id), std::move(space_id));
}

// The ids go to the store in the caller's order. An empty list or repeated ids are not filtered
// out here.
Result<std::vector<ConsumableItem>> reorder_items_command(QuenvaleStore& store, const std::string& queue_id,
                                                          std::optional<std::string> space_id,
                                                          const std::vector<std::string>& item_ids) {
  QV_TRY(const auto queue, core::queue_id_from_text(queue_id));
  return store.reorder_items(queue, std::move(space_id), item_ids);
}

Result<ConsumableItem> delete_item_command(QuenvaleStore& store, const std::string& item_id) {
  return store.delete_item(item_id);
}

Result<ConsumableItem> restore_item_command(QuenvaleStore& store, const std::string& item_id) {
  return store.restore_item(item_id);
}

// The body is passed on as typed, without trimming or a check for empty text.
Result<ConsumableItem> update_item_body_command(QuenvaleStore& store, const std::string& item_id,
                                                const std::string& body) {
  return store.update_item_body(item_id, body);
}

Result<ConsumableItem> update_item_space_command(QuenvaleStore& store, const std::string& item_id,
                                                 const std::string& space_id) {
  return store.update_item_space(item_id, space_id);
}

// Takes the wanted state instead of flipping the present one, so repeating a call asks for the
// same state again.
Result<ConsumableItem> set_item_starred_command(QuenvaleStore& store, const std::string& item_id, bool starred) {
  return store.set_item_starred(item_id, starred);
}

}  // namespace quenvale::commands::application::item_service
