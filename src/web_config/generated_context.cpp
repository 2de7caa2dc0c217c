/*
 * Assembles the application context from build-time values, and throws instead of returning one
 * whose version is not three dot-separated numbers.
 */
#include "web_config/generated_context.hpp"

#include <stdexcept>
#include <string_view>

#include "quenvale/build_info.hpp"

#ifndef QUENVALE_UPDATER_PUBKEY
#define QUENVALE_UPDATER_PUBKEY ""
#endif

namespace quenvale::web_config {

namespace {

// Major.minor.patch of plain digits; the configured version must be one.
bool is_semantic_version(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 2;
}

}  // namespace

ApplicationContext create_generated_context() {
  ApplicationContext context;
  context.product_name = "Quenvale";
  context.version = build::kVersion;
  if (!is_semantic_version(context.version)) {
    throw std::invalid_argument("configured version is not a semantic version: " + context.version);
  }
  context.identifier = "com.quenvale.desktop";
  context.package_name = "quenvale-desktop";
  context.windows.push_back(host::main_window_spec());
  context.updater.pubkey = QUENVALE_UPDATER_PUBKEY;
  return context;
}

}  // namespace quenvale::web_config
