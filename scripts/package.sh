#!/usr/bin/env bash
# Builds the program for release (no tests, no test-only automation mode) into build-package/ (or
# $QUENVALE_BUILD_DIR) and makes the Debian package there: package/quenvale_<version>_amd64.deb.
# At -O2, as Debian builds its packages. Extra arguments go to CMake (for example
# -DQUENVALE_UPDATER_PUBKEY=...).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUENVALE_BUILD_DIR:-$here/build-package}"
bash "$here/scripts/setup.sh"
# shellcheck source=apt-install.sh
source "$here/scripts/apt-install.sh"
# cpack finds the program's library dependencies with dpkg-shlibdeps, which reads `file`'s answers.
apt_install dpkg-dev file
QUENVALE_BUILD_DIR="$build" bash "$here/scripts/build.sh" -DQUENVALE_TESTS=OFF -DQUENVALE_AUTOMATION=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" "$@"
(cd "$build" && cpack)
ls -l "$build"/package/*.deb
