/*
 * Fills one TypeScript module template with the limits and refusal texts that the native headers
 * define as constants. Numbers go in as they are, while texts first become JSON string literals,
 * which TypeScript reads as its own. The values come straight from the included headers, so a
 * change there reaches the module once it is written again.
 */
#include "page_limits.hpp"

#include <fmt/format.h>

#include "commands/application/capture_service.hpp"
#include "core/feedback_records.hpp"
#include "core/item_store.hpp"
#include "core/queries.hpp"
#include "core/types.hpp"
#include "support/json.hpp"

namespace quenvale::contracts {

namespace {

// The literal carries its own surrounding quotes, which is why the template has none around the
// text placeholders.
std::string quoted(std::string_view text) {
  std::string out;
  support::json::append_quoted(out, text);
  return out;
}

}  // namespace

// The result ends with the last semicolon and no line feed, since the tool's print step adds the
// final one.
std::string render_page_limits() {
  namespace capture = commands::application::capture_service;
  // The `{}` placeholders are filled strictly by position: the first takes the attachment size,
  // the second its refusal text, and so on to the feedback byte limit. A new constant needs its
  // line and its argument at the same place in both lists, because two swapped numbers would still
  // format without complaint. A literal brace in the template would have to be doubled.
  return fmt::format(
      "// Written by `quenvale-contracts export-page-limits` from the limits the native side enforces\n"
      "// (scripts/contracts.sh); a test fails while it differs from the tool's output.\n"
      "\n"
      "// The largest attachment, in bytes, and the refusal of a larger one.\n"
      "export const ATTACHMENT_SIZE_LIMIT = {};\n"
      "export const ATTACHMENT_SIZE_LIMIT_TEXT = {};\n"
      "\n"
      "// One capture or attach call: its attachments, and the bytes they hold together.\n"
      "export const CAPTURE_ATTACHMENTS_MAX_COUNT = {};\n"
      "export const CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT = {};\n"
      "export const CAPTURE_ATTACHMENTS_MAX_BYTES = {};\n"
      "export const CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT = {};\n"
      "\n"
      "// The longest item body, in UTF-8 bytes of the trimmed text, and the refusal of a longer one.\n"
      "export const ITEM_BODY_MAX_BYTES = {};\n"
      "export const ITEM_BODY_MAX_BYTES_TEXT = {};\n"
      "\n"
      "// The longest Space or Space Type name, in characters after trimming, and in bytes as given.\n"
      "export const NAME_MAX_CHARACTERS = {};\n"
      "export const NAME_MAX_BYTES = {};\n"
      "\n"
      "// The Space slots quick capture pins to number keys.\n"
      "export const PINNED_SLOT_COUNT = {};\n"
      "\n"
      "// The most rows one list page holds, and the refusal of a limit outside 1 to it.\n"
      "export const LIST_PAGE_MAX_LIMIT = {};\n"
      "export const LIST_PAGE_LIMIT_TEXT = {};\n"
      "// The longest cursor a list page takes.\n"
      "export const LIST_CURSOR_MAX_LENGTH = {};\n"
      "\n"
      "// The longest search query the store takes, and the results a search answers unless asked\n"
      "// for fewer, or at most.\n"
      "export const SEARCH_QUERY_MAX_LENGTH = {};\n"
      "export const SEARCH_DEFAULT_LIMIT = {};\n"
      "export const SEARCH_MAX_LIMIT = {};\n"
      "\n"
      "// A feedback message's fewest characters and most bytes.\n"
      "export const FEEDBACK_MESSAGE_MIN_CHARACTERS = {};\n"
      "export const FEEDBACK_MESSAGE_MAX_BYTES = {};",
      capture::kMaxAttachmentBytes, quoted(capture::kAttachmentTooLarge), capture::kMaxAttachmentsPerCapture,
      quoted(capture::kTooManyAttachments), capture::kMaxCaptureAttachmentBytes, quoted(capture::kCaptureTooLarge),
      core::kMaxItemBodyBytes, quoted(core::kItemBodyTooLong), core::kMaxNameCharacters, core::kMaxNameBytes,
      core::kPinnedSlotCount, core::queries::kMaxListPageLimit, quoted(core::queries::kListPageLimitText),
      core::queries::kMaxCursorLength, core::queries::kMaxSearchQueryLength, core::queries::kDefaultSearchLimit,
      core::queries::kMaxSearchLimit, core::kMinFeedbackMessageScalars, core::kMaxFeedbackMessageBytes);
}

}  // namespace quenvale::contracts
