#!/usr/bin/env bash
# Tools the benchmarks compare against (run-time only, never linked):
# vipsthumbnail for the thumbnail figures. Debian's registry only.
set -euo pipefail
packages=(libvips-tools)
# shellcheck source=../scripts/apt-install.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/apt-install.sh"
apt_install "${packages[@]}"
