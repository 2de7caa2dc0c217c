#pragma once
// Content types of files the host serves, by file name extension.

#include <string_view>

namespace quenvale::host {

// "application/octet-stream" for anything unknown.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace quenvale::host
