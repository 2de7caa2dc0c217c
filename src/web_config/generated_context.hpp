#pragma once
// The compiled-in application configuration: identity, the windows opened
// when the application is built, and the updater's settings. Built once at
// start-up; the host applies it and nothing changes it afterwards. The page
// permissions and the asset scope are the host's (host/permissions.hpp,
// host/asset_scope.hpp).

#include <string>
#include <vector>

#include "host/host.hpp"

namespace quenvale::web_config {

struct UpdaterSettings {
  // Minisign public key file, Base64 text; a build setting, empty when the
  // build was given none (updates can then not be verified and are refused).
  std::string pubkey;
  // Each update check supplies its own endpoint.
  std::vector<std::string> endpoints;
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  // Created when the application is built: the main window only.
  std::vector<host::WindowSpec> windows;
  UpdaterSettings updater;
};

// Throws when a compiled-in value does not parse (never with the values here).
ApplicationContext create_generated_context();

}  // namespace quenvale::web_config
