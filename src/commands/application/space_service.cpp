/*
 * Passes the management of spaces and their types on to the caller's store, one store call per
 * function. Nothing is validated, cached or locked here, so names and ids reach the store as they
 * came, and its result is returned unchanged.
 */
#include "commands/application/space_service.hpp"

namespace quenvale::commands::application::space_service {

Result<std::vector<Space>> list_spaces_command(QuenvaleStore& store, bool include_archived) {
  return store.list_spaces(include_archived);
}

Result<Space> create_space_command(QuenvaleStore& store, const std::string& name,
                                   const std::optional<std::string>& space_type_id) {
  // The view borrows the caller's string, which outlives the call. Only an absent type selects the
  // default; a present but empty text is passed on as it is.
  return store.create_space_with_type(name, space_type_id ? std::string_view(*space_type_id) : core::kOtherSpaceTypeId);
}

Result<Space> rename_space_command(QuenvaleStore& store, const std::string& space_id, const std::string& name) {
  return store.rename_space(space_id, name);
}

Result<Space> archive_space_command(QuenvaleStore& store, const std::string& space_id) {
  return store.archive_space(space_id);
}

Result<Space> restore_space_command(QuenvaleStore& store, const std::string& space_id) {
  return store.restore_space(space_id);
}

// Both arguments are ids, of the space first and of its new type second; being the same C++ type,
// swapped arguments would still compile.
Result<Space> update_space_type_command(QuenvaleStore& store, const std::string& space_id,
                                        const std::string& space_type_id) {
  return store.update_space_type(space_id, space_type_id);
}

Result<std::vector<SpaceType>> list_space_types_command(QuenvaleStore& store, bool include_archived) {
  return store.list_space_types(include_archived);
}

Result<SpaceType> create_space_type_command(QuenvaleStore& store, const std::string& name) {
  return store.create_space_type(name);
}

Result<SpaceType> rename_space_type_command(QuenvaleStore& store, const std::string& space_type_id,
                                            const std::string& name) {
  return store.rename_space_type(space_type_id, name);
}

// The replacement is passed along in the same store call as the archiving. Whether the two ids
// differ is not checked here.
Result<SpaceType> archive_space_type_command(QuenvaleStore& store, const std::string& space_type_id,
                                             const std::string& replacement_space_type_id) {
  return store.archive_space_type(space_type_id, replacement_space_type_id);
}

Result<SpaceType> restore_space_type_command(QuenvaleStore& store, const std::string& space_type_id) {
  return store.restore_space_type(space_type_id);
}

}  // namespace quenvale::commands::application::space_service
