#include "page_limits.hpp"

#include <fmt/format.h>

#include "commands/application/capture_service.hpp"
#include "core/item_store.hpp"
#include "core/queries.hpp"
#include "core/types.hpp"
#include "support/json.hpp"

namespace quenvale::contracts {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  support::json::append_quoted(out, text);
  return out;
}

}  // namespace

std::string render_page_limits() {
  namespace capture = commands::application::capture_service;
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
      "// The longest Space or Space Type name, in characters after trimming.\n"
      "export const NAME_MAX_CHARACTERS = {};\n"
      "\n"
      "// The most rows one list page holds, and the refusal of a limit outside 1 to it.\n"
      "export const LIST_PAGE_MAX_LIMIT = {};\n"
      "export const LIST_PAGE_LIMIT_TEXT = {};\n"
      "\n"
      "// The longest search query the store takes.\n"
      "export const SEARCH_QUERY_MAX_LENGTH = {};",
      capture::kMaxAttachmentBytes, quoted(capture::kAttachmentTooLarge), capture::kMaxAttachmentsPerCapture,
      quoted(capture::kTooManyAttachments), capture::kMaxCaptureAttachmentBytes, quoted(capture::kCaptureTooLarge),
      core::kMaxItemBodyBytes, quoted(core::kItemBodyTooLong), core::kMaxNameCharacters,
      core::queries::kMaxListPageLimit, quoted(core::queries::kListPageLimitText),
      core::queries::kMaxSearchQueryLength);
}

}  // namespace quenvale::contracts
