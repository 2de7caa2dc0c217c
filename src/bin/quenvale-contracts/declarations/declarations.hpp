#pragma once
// Every type the page shares with the native side, each taken from its
// record's field table, in output order.

#include <span>
#include <string>
#include <string_view>

#include "core/contract_types.hpp"

namespace quenvale::contracts {

using core::contract_types::Declaration;

std::span<const Declaration> declarations();

// The declaration of that name, or null.
const Declaration* find_declaration(std::string_view name);

// The front end's contracts.ts without its final line feed.
std::string typescript_bindings();

}  // namespace quenvale::contracts
