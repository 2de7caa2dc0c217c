/*
 * Declares free functions over a store that the caller owns, in two parallel groups: one for
 * spaces and one for the types they are given. Changes answer the affected record and lists answer
 * a vector, each wrapped so that failures come back as values.
 */
#pragma once
// Space and Space Type management over the store; failures keep the store's chain and kind.

#include <optional>
#include <string>
#include <vector>

#include "core/store.hpp"

namespace quenvale::commands::application::space_service {

using core::QuenvaleStore;
using core::Space;
using core::SpaceType;
using support::Result;

// The flag has no default, so each caller states whether archived spaces are wanted.
Result<std::vector<Space>> list_spaces_command(QuenvaleStore& store, bool include_archived);
// No Space Type means the system type Other.
Result<Space> create_space_command(QuenvaleStore& store, const std::string& name,
                                   const std::optional<std::string>& space_type_id);
Result<Space> rename_space_command(QuenvaleStore& store, const std::string& space_id, const std::string& name);
Result<Space> archive_space_command(QuenvaleStore& store, const std::string& space_id);
Result<Space> restore_space_command(QuenvaleStore& store, const std::string& space_id);
// Changes which type a space has; renaming the type itself is a separate call below.
Result<Space> update_space_type_command(QuenvaleStore& store, const std::string& space_id,
                                        const std::string& space_type_id);
Result<std::vector<SpaceType>> list_space_types_command(QuenvaleStore& store, bool include_archived);
Result<SpaceType> create_space_type_command(QuenvaleStore& store, const std::string& name);
Result<SpaceType> rename_space_type_command(QuenvaleStore& store, const std::string& space_type_id,
                                            const std::string& name);
// A replacement type id has to be supplied on each call, as the parameter is not optional.
Result<SpaceType> archive_space_type_command(QuenvaleStore& store, const std::string& space_type_id,
                                             const std::string& replacement_space_type_id);
// Takes no replacement id, unlike archiving.
Result<SpaceType> restore_space_type_command(QuenvaleStore& store, const std::string& space_type_id);

}  // namespace quenvale::commands::application::space_service
