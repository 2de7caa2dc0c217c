#pragma once
// The page's command table: for each command its name, the keys and types of
// its argument object and its answer type, written as TypeScript from the
// handlers' signatures. The page's checked-in copy is this text.

#include <span>
#include <string>

#include "signature_scanner.hpp"
#include "support/result.hpp"

namespace quenvale::contracts {

// The whole module text, without a final line feed. C++ types become page
// types ("std :: vector < core :: Space >" gives "Array<Space>"); parameters
// the host supplies have no key. Fails for a command without an Answer<T>
// return type, a type without a page type, or a name declared twice.
support::Result<std::string> render_command_table(std::span<const CommandSignature> commands);

}  // namespace quenvale::contracts
