#pragma once
// The local store with all its roles, for a unit that uses several at once
// (a sync run, a backup import). A unit that needs one role takes that
// role's header; only what opens the store includes core/store.hpp, so a
// change to how the store is made rebuilds none of its callers.

#include "core/backup_store.hpp"
#include "core/item_store.hpp"
#include "core/space_store.hpp"
#include "core/store_handle.hpp"
#include "core/store_upkeep.hpp"
#include "core/sync_store.hpp"

namespace quenvale::core {

class LocalStore : public ItemStore, public SpaceStore, public SyncStore, public BackupStore, public StoreUpkeep {
 protected:
  LocalStore() = default;
  ~LocalStore() = default;
  LocalStore(const LocalStore&) = default;
  LocalStore& operator=(const LocalStore&) = default;
};

}  // namespace quenvale::core
