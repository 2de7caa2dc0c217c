/*
 * Checks the conversions between file paths and addresses: percent-encoding and decoding, reading
 * dropped or copied address lists, and cutting the path out of a page address. Malformed input
 * yields no value, or is left out of a list, and is not repaired.
 */
#include "host/uri.hpp"

#include <gtest/gtest.h>

namespace quenvale::host {
namespace {

TEST(PercentEncode, AgreesWithEncodeUriComponent) {
  // Expected values as the page's encodeURIComponent writes them.
  EXPECT_EQ(percent_encode_component("/home/a b/Ünï.png"), "%2Fhome%2Fa%20b%2F%C3%9Cn%C3%AF.png");
  EXPECT_EQ(percent_encode_component("a-_.!~*'()z"), "a-_.!~*'()z");
  EXPECT_EQ(percent_encode_component("#?&=%+:"), "%23%3F%26%3D%25%2B%3A");
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // Hex digits may be of either case. A "%" without two hex digits after it refuses the whole
  // text, and so does an encoded zero byte; an empty text is a valid result and differs from
  // nullopt.
  const Case cases[] = {
      {"%2Fa%20b", "/a b"}, {"plain", "plain"},    {"%c3%9C", "\xC3\x9C"}, {"100%", std::nullopt},
      {"%2", std::nullopt}, {"%zz", std::nullopt}, {"%00", std::nullopt},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(UriList, FileEntriesOnly) {
  // Local entries have an empty host or localhost. The comment, the other host, the web address,
  // the broken escape and the blank line are skipped without ending the list, and the last entry
  // needs no line break.
  const auto paths = paths_from_uri_list(
      "# dragged from the file manager\r\n"
      "file:///home/u/My%20Notes.txt\r\n"
      "file://localhost/tmp/a.png\r\n"
      "file://otherhost/share/b.png\r\n"
      "https://example.com/c.png\r\n"
      "file:///broken%2\r\n"
      "\r\n"
      "file:///last");
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/home/u/My Notes.txt");
  EXPECT_EQ(paths[1], "/tmp/a.png");
  EXPECT_EQ(paths[2], "/last");
  // The GNOME file manager's copied-files form: an action word, then addresses.
  EXPECT_EQ(paths_from_uri_list("copy\nfile:///tmp/field%20notes.pdf\nfile:///tmp/b.png"),
            (std::vector<std::filesystem::path>{"/tmp/field notes.pdf", "/tmp/b.png"}));
}

TEST(PathAfterPrefix, StripsQueryAndHash) {
  EXPECT_EQ(path_after_prefix("quenvale://localhost/index.html#/quick-capture", "quenvale://localhost"), "/index.html");
  // The rest is returned still encoded, so decoding is a separate step for the caller.
  EXPECT_EQ(path_after_prefix("asset://localhost/%2Fa.png?v=1", "asset://localhost/"), "%2Fa.png");
  EXPECT_EQ(path_after_prefix("asset://evil/%2Fa.png", "asset://localhost/"), std::nullopt);
}

}  // namespace
}  // namespace quenvale::host
