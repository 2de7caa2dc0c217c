// Written by `quenvale-contracts export-page-limits` from the limits the native side enforces
// (scripts/contracts.sh); a test fails while it differs from the tool's output.

// The largest attachment, in bytes, and the refusal of a larger one.
export const ATTACHMENT_SIZE_LIMIT = 26214400;
export const ATTACHMENT_SIZE_LIMIT_TEXT = "attachment exceeds 25 MiB limit";

// One capture or attach call: its attachments, and the bytes they hold together.
export const CAPTURE_ATTACHMENTS_MAX_COUNT = 20;
export const CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT = "a capture holds at most 20 attachments";
export const CAPTURE_ATTACHMENTS_MAX_BYTES = 104857600;
export const CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT = "the attachments of one capture exceed 100 MiB together";

// The longest item body, in UTF-8 bytes of the trimmed text, and the refusal of a longer one.
export const ITEM_BODY_MAX_BYTES = 1048576;
export const ITEM_BODY_MAX_BYTES_TEXT = "item body exceeds the 1 MiB limit (1048576 bytes)";

// The longest Space or Space Type name, in characters after trimming, and in bytes as given.
export const NAME_MAX_CHARACTERS = 80;
export const NAME_MAX_BYTES = 1024;

// The Space slots quick capture pins to number keys.
export const PINNED_SLOT_COUNT = 9;

// The most rows one list page holds, and the refusal of a limit outside 1 to it.
export const LIST_PAGE_MAX_LIMIT = 500;
export const LIST_PAGE_LIMIT_TEXT = "list page limit must be between 1 and 500";
// The longest cursor a list page takes.
export const LIST_CURSOR_MAX_LENGTH = 1024;

// The longest search query the store takes, and the results a search answers unless asked
// for fewer, or at most.
export const SEARCH_QUERY_MAX_LENGTH = 500;
export const SEARCH_DEFAULT_LIMIT = 50;
export const SEARCH_MAX_LIMIT = 100;

// A feedback message's fewest characters and most bytes.
export const FEEDBACK_MESSAGE_MIN_CHARACTERS = 3;
export const FEEDBACK_MESSAGE_MAX_BYTES = 4000;
