// Written by `quenvale-contracts export-failure-kinds` from the native error kinds
// (scripts/contracts.sh); a test fails while it differs from the tool's output.

// The kind of a failed command's cause, which the host sends beside its text.
export type FailureKind =
  | "other"
  | "not_found"
  | "invalid_data"
  | "busy"
  | "locked"
  | "io"
  | "cancelled"
  | "unreachable"
  | "unavailable"
  | "damaged"
  | "duplicate_key"
  | "refused"
  | "sign_in_required"
  | "not_configured"
  | "upgrade_required"
  | "disk_full"
  | "read_only"
  | "permission_denied"
  | "not_a_zip_archive"
  | "entry_missing"
  | "format_unsupported";
