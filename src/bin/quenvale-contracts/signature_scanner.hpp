#pragma once
// Finds the command functions of one command-handler source file: function
// definitions at file scope, or in a namespace block standing at file scope,
// that carry the [[quenvale::command]] attribute.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::contracts {

// The attribute path that marks a command function.
inline constexpr std::string_view kCommandAttribute = "quenvale::command";

struct CommandParameter {
  std::string name;
  std::string type;  // token text
};

struct CommandSignature {
  std::string command;
  std::vector<CommandParameter> args;
  std::string return_type;  // token text, "()" when none is declared
};

// The commands in source order. Fails with the first syntax error or refused
// command ("{name} uses self parameter, ...", "{name} has unsupported command
// parameter pattern").
support::Result<std::vector<CommandSignature>> scan_command_signatures(std::string_view source);

}  // namespace quenvale::contracts
