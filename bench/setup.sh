#!/usr/bin/env bash
# Tools the benchmarks compare against (run-time only, never linked):
# vipsthumbnail for the thumbnail figures, zip and unzip for the backup
# figures. Debian's registry only.
set -euo pipefail
packages=(libvips-tools zip unzip)
# shellcheck source=../scripts/apt-install.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/apt-install.sh"
apt_install "${packages[@]}"
