/*
 * Opens one write transaction, appends journal rows through that transaction's own connection and
 * commits it, so the rows last only if commit succeeds after the caller's statements.
 */
#include "core/store_facade/journalled_write.hpp"

#include <nlohmann/json.hpp>

namespace quenvale::core::store_facade {

Result<JournalledWrite> JournalledWrite::begin(sqlite::Connection& connection, const support::Clock& clock,
                                               std::string_view step) {
  QV_TRY(auto transaction, sqlite::begin_write(connection, step));
  // Only the clock's address is kept, so the clock must outlive the returned object.
  return JournalledWrite(std::move(transaction), clock, step);
}

Status JournalledWrite::journal(std::string_view entity_type, std::string_view entity_id, std::string_view op_type,
                                const nlohmann::json& payload) {
  return record_local_op(transaction_.connection(), *clock_, entity_type, entity_id, op_type, payload,
                         payload_version_for(op_type));
}

Status JournalledWrite::commit() { return sqlite::commit_write(transaction_, step_); }

}  // namespace quenvale::core::store_facade
