#pragma once
// The host operations pages may call. Every page call of a host operation
// ("plugin:" + facility + "|" + operation) is checked here; the program's own
// commands never are.

#include <string>
#include <string_view>

namespace quenvale::host {

// Number of granted operations.
std::size_t granted_operation_count();

// True when `operation` is granted to a page of the app's own content in the
// window `window_label` ("main" or "quick-capture").
bool operation_allowed(std::string_view operation, std::string_view window_label, bool own_content);

// "Command {} not allowed by ACL".
std::string operation_refused_text(std::string_view operation);

}  // namespace quenvale::host
