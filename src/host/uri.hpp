#pragma once
// Address text helpers of the host's schemes and of native file drops.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvale::host {

// Decodes %XX escapes. Fails (nullopt) on a broken escape or an escaped NUL,
// which no file path may hold.
std::optional<std::string> percent_decode(std::string_view text);

// Escapes every byte outside A-Z a-z 0-9 and -_.!~*'() like the page's
// encodeURIComponent, so host and page agree on asset addresses.
std::string percent_encode_component(std::string_view text);

// Paths of the file: entries of a text/uri-list (comments and other schemes skipped;
// only local hosts "" and "localhost").
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

// Splits "scheme://host/rest?query#hash" of our own schemes into the path after
// the host, without query and hash; nullopt when the address does not start
// with `prefix` (for example "asset://localhost/").
std::optional<std::string> path_after_prefix(std::string_view uri, std::string_view prefix);

}  // namespace quenvale::host
