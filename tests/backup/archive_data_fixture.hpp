#pragma once
// The smallest archive data the checks accept: the system Space "General"
// holding item_1 with one attachment.

#include <string>
#include <utility>

#include "core/types.hpp"

namespace quenvale::test_support {

inline core::BackupArchiveData one_item_archive_data(std::string exported_at, std::string body, core::ItemAsset asset) {
  core::BackupArchiveData d;
  d.exported_at = std::move(exported_at);
  d.app_version = "0.3.0";
  core::Space general;
  general.id = "space_general";
  general.name = "General";
  general.is_system = true;
  general.created_at = general.updated_at = "t";
  d.spaces.push_back(general);
  core::ConsumableItem item;
  item.id = "item_1";
  item.body = std::move(body);
  item.body_format = "plain";
  item.space_id = "space_general";
  item.space_name = "General";
  item.source = "test";
  item.assets.push_back(std::move(asset));
  d.items.push_back(std::move(item));
  return d;
}

}  // namespace quenvale::test_support
