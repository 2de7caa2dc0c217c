#pragma once
// The native limits the page checks before it sends a call, written as
// TypeScript constants from the values the native side enforces.

#include <string>

namespace quenvale::contracts {

// The whole module text, without a final line feed.
std::string render_page_limits();

}  // namespace quenvale::contracts
