// quenvale-contracts: prints the contracts between the native side and the
// web front end (shared type declarations, command signatures, local schema
// migrations; the page's command table written from the signatures and the
// limits the page shares) for the front end's build. It reads only the files
// named on its command line and writes only to standard output and standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.hpp"
#include "core/local_migrations.hpp"
#include "declarations/declarations.hpp"
#include "failure_kinds.hpp"
#include "page_limits.hpp"
#include "signature_scanner.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace {

using quenvale::support::make_error;
using quenvale::support::Result;

constexpr std::string_view kUsage =
    "usage: quenvale-contracts <export-types|export-command-signatures|export-local-migrations>";
constexpr std::string_view kSignaturesUsage = "usage: quenvale-contracts export-command-signatures <paths...>";
constexpr std::string_view kTableUsage = "usage: quenvale-contracts export-command-table <paths...>";
// Parameter entries name their type key after the handlers' source language.
constexpr std::string_view kTypeKey = "cpp_type";

void print_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The whole file as UTF-8 text, or the description of why it cannot be had.
Result<std::string> read_text_file(const std::string& path) {
  quenvale::support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_error(quenvale::support::os_error_text(errno));
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(quenvale::support::os_error_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!quenvale::support::text::is_valid_utf8(content)) return make_error("stream did not contain valid UTF-8");
  return content;
}

int export_types() {
  print_to(stdout, quenvale::contracts::typescript_bindings());
  return 0;
}

int export_local_migrations() {
  quenvale::support::json::Writer out(true);
  out.begin_array();
  for (const auto& migration : quenvale::core::local_schema_migrations()) {
    out.begin_object();
    out.key("version").integer(migration.version);
    out.key("name").string(migration.name);
    out.key("checksum").string(migration.checksum());
    out.end_object();
  }
  out.end_array();
  print_to(stdout, out.text());
  return 0;
}

// Reads and scans every file, in the order given; the first failure is
// reported on standard error and ends the run with nothing on standard output.
std::optional<std::vector<quenvale::contracts::CommandSignature>> read_signatures(std::span<char*> paths) {
  std::vector<quenvale::contracts::CommandSignature> all;
  for (const char* raw : paths) {
    const std::string path(raw);
    auto text = read_text_file(path);
    if (!text.ok()) {
      print_to(stderr, "failed to read " + path + ": " + text.error().full());
      return std::nullopt;
    }
    auto commands = quenvale::contracts::scan_command_signatures(text.value());
    if (!commands.ok()) {
      print_to(stderr, "failed to parse " + path + ": " + commands.error().full());
      return std::nullopt;
    }
    for (auto& command : commands.value()) all.push_back(std::move(command));
  }
  return all;
}

int export_command_signatures(std::span<char*> paths) {
  if (paths.empty()) {
    print_to(stderr, kSignaturesUsage);
    return 2;
  }
  const auto commands = read_signatures(paths);
  if (!commands) return 1;
  quenvale::support::json::Writer out(true);
  out.begin_array();
  for (const auto& command : *commands) {
    out.begin_object();
    out.key("command").string(command.command);
    out.key("args").begin_array();
    for (const auto& arg : command.args) {
      out.begin_object();
      out.key("name").string(arg.name);
      out.key(kTypeKey).string(arg.type);
      out.end_object();
    }
    out.end_array();
    out.key("return_type").string(command.return_type);
    out.end_object();
  }
  out.end_array();
  print_to(stdout, out.text());
  return 0;
}

// The page's command table (bridge/commands.generated.ts) from the handlers' sources.
int export_command_table(std::span<char*> paths) {
  if (paths.empty()) {
    print_to(stderr, kTableUsage);
    return 2;
  }
  const auto commands = read_signatures(paths);
  if (!commands) return 1;
  auto table = quenvale::contracts::render_command_table(*commands);
  if (!table.ok()) {
    print_to(stderr, "failed to write the command table: " + table.error().full());
    return 1;
  }
  print_to(stdout, table.value());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const std::string_view command = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  // The program name and the sub-command are always read as text; paths are
  // too, for the signature export.
  std::size_t checked = std::min<std::size_t>(args.size(), 2);
  if (command == "export-command-signatures" || command == "export-command-table") checked = args.size();
  for (std::size_t i = 0; i < checked; ++i) {
    if (!quenvale::support::text::is_valid_utf8(args[i])) {
      print_to(stderr, "argument " + std::to_string(i) + " is not valid UTF-8");
      return 2;
    }
  }
  if (args.size() < 2) {
    print_to(stderr, kUsage);
    return 2;
  }
  if (command == "export-types") return export_types();
  if (command == "export-local-migrations") return export_local_migrations();
  if (command == "export-command-signatures") return export_command_signatures(args.subspan(2));
  if (command == "export-command-table") return export_command_table(args.subspan(2));
  if (command == "export-page-limits") {
    print_to(stdout, quenvale::contracts::render_page_limits());
    return 0;
  }
  if (command == "export-failure-kinds") {
    print_to(stdout, quenvale::contracts::render_failure_kinds());
    return 0;
  }
  print_to(stderr, kUsage);
  return 2;
}
