#!/usr/bin/env bash
# Renders the fixed-size icons from the scalable one (rsvg-convert, from librsvg2-bin). The PNGs are
# committed, so a build needs no SVG renderer; run this again after changing the SVG.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
svg="$here/hicolor/scalable/apps/com.quenvale.desktop.svg"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "$here/hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" --output "$here/hicolor/${size}x${size}/apps/com.quenvale.desktop.png" "$svg"
done
