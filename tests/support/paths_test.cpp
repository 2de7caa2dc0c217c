/*
 * Table-driven checks of helpers that judge paths by their text alone; the tests create no files,
 * and the paths need not exist.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>

namespace quenvale::support::paths {
namespace {

// Trailing slashes and "." are skipped, so "a/b/." gives "b", but a final ".." gives no name
// instead of falling back to "a".
TEST(Paths, LastPlainComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/home/u/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"a//b", "b"},
      {"dir\\name.txt", "dir\\name.txt"},  // a backslash is part of the name
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_plain_component(c.path), c.want) << c.path;
}

// The last dot counts unless it starts or ends the name.
TEST(Paths, ExtensionLower) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.PDF", "pdf"}, {"archive.tar.gz", "gz"}, {".bashrc", ""}, {"README", ""}, {"trailing.", ""}, {"..", ""},
      {"a.B-c", "b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_lower(c.name), c.want) << c.name;
}

TEST(Paths, PlainRelative) {
  struct Case {
    // A std::string with an explicit length keeps the embedded zero byte, which a C string would
    // cut off at "a".
    std::string text;
    bool want;
  } cases[] = {
      {"assets/items/item_1/a.png", true},
      {"a", true},
      {"..a/b.", true},
      {"", false},
      {"/etc/passwd", false},
      {"assets/../x", false},
      {"assets/./x", false},
      {"assets//x", false},
      {"assets/x/", false},
      {"assets\\x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_relative(c.text), c.want) << c.text;
}

TEST(Paths, DisplayReplacesInvalidBytes) {
  EXPECT_EQ(display(std::filesystem::path("/tmp/caf\xC3\xA9")), "/tmp/caf\xC3\xA9");
  // The literal is split because "b" is a hex digit and would otherwise extend the \xFF escape.
  EXPECT_EQ(display(std::filesystem::path("/tmp/a\xFF"
                                          "b")),
            "/tmp/a\uFFFDb");
}

}  // namespace
}  // namespace quenvale::support::paths
