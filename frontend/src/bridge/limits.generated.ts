// Written by `quenvale-contracts export-page-limits` from the limits the native side enforces
// (scripts/contracts.sh); a test fails while it differs from the tool's output.

// The largest attachment, in bytes, and the refusal of a larger one.
export const ATTACHMENT_SIZE_LIMIT = 26214400;
export const ATTACHMENT_SIZE_LIMIT_TEXT = "attachment exceeds 25 MiB limit";

// The longest search query the store takes.
export const SEARCH_QUERY_MAX_LENGTH = 500;
