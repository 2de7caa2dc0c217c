/*
 * Holds texts in a map keyed by random handle, where put bounds what an owner can leave behind and
 * take removes the entry it hands out.
 */
#include "host/parcels.hpp"

#include "support/ids.hpp"

namespace quenvale::host {

std::string ParcelStore::put(std::string owner, std::shared_ptr<const std::string> text) {
  std::size_t held = 0;
  auto oldest = parcels_.end();
  for (auto it = parcels_.begin(); it != parcels_.end(); ++it) {
    if (it->second.owner != owner) continue;
    ++held;
    if (oldest == parcels_.end() || it->second.order < oldest->second.order) oldest = it;
  }
  // Handles are random, so map order says nothing about age; the order counter does. An owner with
  // 64 parcels loses its lowest-numbered one and is back at 64 after the insert.
  if (held >= kMaxPerOwner) parcels_.erase(oldest);
  std::string handle = support::random_alnum(32);
  parcels_.insert_or_assign(handle, Parcel{std::move(owner), std::move(text), next_order_++});
  return handle;
}

std::shared_ptr<const std::string> ParcelStore::take(std::string_view handle, std::string_view owner) {
  auto it = parcels_.find(handle);
  if (it == parcels_.end() || it->second.owner != owner) return nullptr;
  auto text = std::move(it->second.text);
  parcels_.erase(it);
  return text;
}

void ParcelStore::drop_owner(std::string_view owner) {
  std::erase_if(parcels_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

}  // namespace quenvale::host
