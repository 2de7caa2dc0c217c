/*
 * A pure interface for listing, creating, renaming, archiving and restoring spaces and the types
 * they carry. Names and ids come in as text views; a changing call answers with the resulting
 * space or type in a Result, so a failure reaches the caller as a value.
 */
#pragma once
// The store's Spaces and Space Types. Implemented by QuenvaleStore
// (core/store.hpp).

#include <string_view>
#include <vector>

#include "core/store_handle.hpp"
#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::core {

class SpaceStore {
 public:
  virtual Result<std::vector<Space>> list_spaces(bool include_archived) = 0;
  virtual Result<Space> create_space_with_type(std::string_view name, std::string_view space_type_id) = 0;
  virtual Result<Space> rename_space(std::string_view space_id, std::string_view name) = 0;
  virtual Result<Space> update_space_type(std::string_view space_id, std::string_view space_type_id) = 0;
  virtual Result<Space> archive_space(std::string_view space_id) = 0;
  virtual Result<Space> restore_space(std::string_view space_id) = 0;
  virtual Result<std::vector<SpaceType>> list_space_types(bool include_archived) = 0;
  virtual Result<SpaceType> create_space_type(std::string_view name) = 0;
  virtual Result<SpaceType> rename_space_type(std::string_view space_type_id, std::string_view name) = 0;
  virtual Result<SpaceType> archive_space_type(std::string_view space_type_id,
                                               std::string_view replacement_space_type_id) = 0;
  virtual Result<SpaceType> restore_space_type(std::string_view space_type_id) = 0;

 protected:
  SpaceStore() = default;
  // Protected and not virtual: an implementing object cannot be deleted through a SpaceStore
  // pointer, so its owner must destroy it by its own type.
  ~SpaceStore() = default;
  SpaceStore(const SpaceStore&) = default;
  SpaceStore& operator=(const SpaceStore&) = default;
};

}  // namespace quenvale::core
