#!/usr/bin/env bash
# Installs what building and running the program needs, from Debian's and npm's registries only:
# the toolchain, the program's libraries and the front end's build tools. The test and lint
# toolchain comes from scripts/setup-tests.sh. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates libgcc-12-dev
  # libraries of the program
  nlohmann-json3-dev libfmt-dev libspdlog-dev libicu-dev libsqlite3-dev libssl-dev
  libpng-dev libjpeg62-turbo-dev libcurl4-openssl-dev libsodium-dev libmimalloc-dev
  libbrotli-dev brotli zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libxcb1-dev libxcb-randr0-dev libx11-dev libsecret-1-dev
)
# The machine image ships Node.js 20 with npm 11; Debian's nodejs/npm only when none is there.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

# shellcheck source=apt-install.sh
source "$here/scripts/apt-install.sh"
apt_install "${packages[@]}"

if [[ -f "$here/frontend/package-lock.json" ]]; then
  (cd "$here/frontend" && { [[ -d node_modules && node_modules/.package-lock.json -nt package-lock.json ]] || npm ci --no-audit --no-fund; })
fi
