#pragma once
// Names of the local store and of its roles, for a header that only passes
// them on. A caller includes the role header it calls (item_store.hpp,
// space_store.hpp, sync_store.hpp, backup_store.hpp, store_upkeep.hpp),
// local_store.hpp where it uses several roles at once, or store.hpp where it
// opens the store.

#include <memory>

namespace quenvale::core {

class QuenvaleStore;
using StoreHandle = std::shared_ptr<QuenvaleStore>;

class ItemStore;
class SpaceStore;
class SyncStore;
class BackupStore;
class StoreUpkeep;
class LocalStore;

}  // namespace quenvale::core
