#pragma once
// The local schema migrations the program knows, with the checksum rule that
// the contracts tool prints from this same code. The checksum source is part
// of every database's ledger: changing one byte of it makes every existing
// file refuse to open.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace sqlite {
class Connection;
}

// The version of the newest migration below: what an up-to-date file holds.
inline constexpr std::int64_t kSupportedSchemaVersion = 6;

struct LocalSchemaMigration {
  std::int64_t version = 0;
  std::string_view name;
  std::string_view checksum_source;
  // Applies the migration to a locked connection inside the migration
  // transaction; what it writes carries the store's clock's time.
  support::Status (*apply)(sqlite::Connection& connection, const support::Clock& clock) = nullptr;
  // For a migration after the baseline: whether a file that has it applied
  // lacks what it made, so opening applies it again (it must be repeatable).
  support::Result<bool> (*needs_changes)(sqlite::Connection& connection) = nullptr;

  // Lower-case hex SHA-256 of "{version}\n{name}\n{source}", CR LF read as LF.
  std::string checksum() const;
};

// SHA-256 hex of version, name and source by the rule above.
std::string local_schema_migration_checksum(std::int64_t version, std::string_view name, std::string_view source);

// The list, oldest first.
std::span<const LocalSchemaMigration> local_schema_migrations();

// The first entry: the self-healing baseline that every opening in need of a
// repair applies again.
const LocalSchemaMigration& baseline_local_schema_migration();

support::Status validate_local_schema_migration_list(std::span<const LocalSchemaMigration> migrations);

}  // namespace quenvale::core
