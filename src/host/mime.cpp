/*
 * Finds a content type by cutting the path to its last component, taking that name's extension and
 * scanning a fixed table for an exact match.
 */
#include "host/mime.hpp"

#include <array>
#include <utility>

#include "support/paths.hpp"

namespace quenvale::host {

std::string_view mime_type_for_path(std::string_view path) {
  // Keys are lower case without a dot, the form the lookup compares against. The size must follow
  // the rows: too small does not compile, too large leaves empty pairs, and an empty extension
  // would then match an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"avif", "image/avif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
  }};
  // Only the last component carries the extension ("a.b/c" has none).
  const std::size_t slash = path.find_last_of('/');
  // For "a.b/c" the slash is at 3 and the name is "c"; a path without a slash is already the name.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string ext = support::paths::extension_lower(name);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace quenvale::host
