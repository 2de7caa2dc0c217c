#!/usr/bin/env bash
# Installs what the test command needs beyond the program's own set-up (scripts/setup.sh): the test
# libraries and tools, the display and session services of the end-to-end runs, the browser, the
# packaging checkers, the fuzzing compiler and the linters. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"

packages=(
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl sqlite3 libxtst-dev libxdamage-dev minisign unzip zip python3
  xvfb xauth webkit2gtk-driver xdotool xclip x11-xserver-utils x11-utils dbus-x11 dbus-daemon libglib2.0-bin fonts-dejavu-core
  gnome-keyring libsecret-tools
  chromium
  # the Debian package and its checks (cpack's shlibdeps, lintian, the menu entry and the metainfo)
  dpkg-dev file lintian man-db desktop-file-utils appstream
  # fuzz targets (libFuzzer ships with clang's runtime libraries)
  clang libclang-rt-14-dev
  # formatting and static analysis (scripts/lint.sh, scripts/format.sh)
  clang-format clang-tidy
)

# shellcheck source=apt-install.sh
source "$here/scripts/apt-install.sh"
apt_install "${packages[@]}"
