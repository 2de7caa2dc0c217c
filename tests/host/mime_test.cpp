/*
 * Checks that a file's type is chosen from its last extension, whatever the case of its letters.
 */
#include "host/mime.hpp"

#include <gtest/gtest.h>

namespace quenvale::host {
namespace {

TEST(Mime, ByExtension) {
  // The fallback rows mark the edges: a dot in a folder's name is no extension, only "gz" counts
  // in "archive.tar.gz", and ".png" is a bare name without one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Ab12.js", "text/javascript; charset=utf-8"},
      {"/assets/index-Ab12.css", "text/css; charset=utf-8"},
      {"/home/u/Photo.JPG", "image/jpeg"},
      {"/a/b.svg", "image/svg+xml"},
      {"/a/font.woff2", "font/woff2"},
      {"/a/no-extension", "application/octet-stream"},
      {"/a.dir/file", "application/octet-stream"},
      {"/a/archive.tar.gz", "application/octet-stream"},
      {"/a/.png", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace quenvale::host
