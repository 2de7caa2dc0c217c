// The page's command table (frontend/src/bridge/commands.generated.ts) against the native dispatch
// table: a name or an argument key the two sides do not share would otherwise show only end to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_app/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string instead of an error; the test checks for that
// before it parses anything.
std::string bridge_source() {
  std::ifstream in(fs::path(QUENVALE_SOURCE_DIR) / "frontend/src/bridge/commands.generated.ts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text between `open` and the first `close` after it; empty when either is missing.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  // The search for `close` starts past `open`, so the two cannot overlap. With "a[xy]b" and the
  // brackets as marks, start is 1 and end is 4, which leaves the two characters "xy".
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

std::vector<std::string> command_names(const std::string& source) {
  const std::string list = between(source, "export const commandNames = [", "] as const;");
  std::vector<std::string> names;
  for (std::size_t at = list.find('"'); at != std::string::npos; at = list.find('"', at + 1)) {
    const auto end = list.find('"', at + 1);
    names.push_back(list.substr(at + 1, end - at - 1));
    // Moves to the closing quote so that the loop's next search finds the following opening quote.
    // In `"a", "b"` the first name spans 0 to 2 and the next search starts at 3 and stops at 5.
    at = end;
  }
  return names;
}

// Splits at `separator` where no bracket of any kind is open ("=>" closes nothing).
std::vector<std::string> split_top(const std::string& text, char separator) {
  // Starting with one part means the result is never empty, even for empty text, so callers may
  // take front(). A separator at the end leaves an empty last part.
  std::vector<std::string> parts(1);
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[' || c == '(' || c == '<') ++depth;
    // The check for '=' keeps the arrow of a function type from lowering the depth. Splitting
    // "Record<string, never>, void" at commas gives two parts, since the first comma lies inside
    // the angle brackets.
    if ((c == '}' || c == ']' || c == ')' || (c == '>' && (i == 0 || text[i - 1] != '='))) && depth > 0) --depth;
    if (c == separator && depth == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \n\t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \n\t") - first + 1);
}

// Each command of `interface CommandSignatures` with the keys of its argument object, sorted.
std::map<std::string, std::vector<std::string>> page_signatures(const std::string& source) {
  std::map<std::string, std::vector<std::string>> out;
  // The end mark needs the brace at the start of a line, so an indented closing brace inside a
  // signature does not end the interface early.
  for (const std::string& raw : split_top(between(source, "export interface CommandSignatures {", "\n}\n"), ';')) {
    const std::string entry = trimmed(raw);
    if (entry.empty() || entry.starts_with("//")) continue;
    const auto colon = entry.find(':');
    const std::string name = trimmed(entry.substr(0, colon));
    const std::string tuple = trimmed(entry.substr(colon + 1));
    EXPECT_TRUE(tuple.starts_with('[') && tuple.ends_with(']')) << entry;
    // The first tuple element holds the arguments, and the rest is ignored. `[{ id: string;
    // title?: string }, Item]` gives the object text, from which the keys "id" and "title" are
    // read below.
    const std::string args = trimmed(split_top(tuple.substr(1, tuple.size() - 2), ',').front());
    std::vector<std::string> keys;
    // This type stands for a command without arguments; its key list stays empty and must match an
    // empty list in the dispatch table.
    if (args != "Record<string, never>") {
      EXPECT_TRUE(args.starts_with('{') && args.ends_with('}')) << entry;
      for (const std::string& member : split_top(args.substr(1, args.size() - 2), ';')) {
        std::string key = trimmed(member.substr(0, member.find(':')));
        // Optional and required keys are compared alike, so a difference in optionality alone is
        // not detected.
        if (key.ends_with('?')) key.pop_back();
        if (!key.empty()) keys.push_back(key);
      }
    }
    std::sort(keys.begin(), keys.end());
    // emplace keeps the first entry and returns false for a repeated name, which is what reports
    // the duplicate.
    EXPECT_TRUE(out.emplace(name, keys).second) << name << " is declared twice";
  }
  return out;
}

TEST(PageCommands, TheListTheDeclarationsAndTheDispatchTableAgree) {
  const std::string source = bridge_source();
  ASSERT_FALSE(source.empty());
  const std::vector<std::string> names = command_names(source);
  auto signatures = page_signatures(source);

  std::set<std::string> listed(names.begin(), names.end());
  EXPECT_EQ(listed.size(), names.size()) << "commandNames names a command twice";
  std::set<std::string> declared;
  for (const auto& [name, keys] : signatures) declared.insert(name);
  EXPECT_EQ(listed, declared) << "commandNames and CommandSignatures differ";

  for (const auto& entry : quenvale::desktop_app::command_table()) {
    const std::string name(entry.name);
    const auto page = signatures.find(name);
    if (page == signatures.end()) {
      ADD_FAILURE() << name << " is dispatched but the page does not declare it";
      // The failure above does not end the test, so the remaining commands are still compared;
      // skipping on avoids dereferencing the end iterator.
      continue;
    }
    std::vector<std::string> table_keys(entry.argument_keys().begin(), entry.argument_keys().end());
    std::sort(table_keys.begin(), table_keys.end());
    EXPECT_EQ(page->second, table_keys) << name << ": the page sends other keys than the dispatcher reads";
    // Matched commands are removed, so what remains after the loop is declared by the page alone.
    // A name dispatched twice would be reported as undeclared the second time.
    signatures.erase(page);
  }
  for (const auto& [name, keys] : signatures) ADD_FAILURE() << name << " is declared by the page but not dispatched";
}

}  // namespace
