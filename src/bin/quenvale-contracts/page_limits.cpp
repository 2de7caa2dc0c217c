#include "page_limits.hpp"

#include <fmt/format.h>

#include "commands/application/capture_service.hpp"
#include "core/queries.hpp"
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
      "// The longest search query the store takes.\n"
      "export const SEARCH_QUERY_MAX_LENGTH = {};",
      capture::kMaxAttachmentBytes, quoted(capture::kAttachmentTooLarge), core::queries::kMaxSearchQueryLength);
}

}  // namespace quenvale::contracts
