#include "host/web_renderer.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "support/env.hpp"

namespace quenvale::host {
namespace {

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool choose_web_renderer(const std::filesystem::path& dri_folder) {
  if (support::env_raw(kDisableGpuBuffersVariable)) return false;
  if (has_render_node(dri_folder)) return false;
  // WebKit reads no other setting for it; this runs before any thread starts.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  return ::setenv(kDisableGpuBuffersVariable, "1", 0) == 0;
}

}  // namespace quenvale::host
