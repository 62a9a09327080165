#!/bin/sh
# Pictures of the client pages under a virtual X server.
# Usage: client-pages-screenshots.sh BUILD_DIR [OUTPUT_DIR]
# Writes register-access-page.png, discrete-access-page.png and command-tooltip.png.
set -eu
BUILD_DIR=${1:?usage: $0 BUILD_DIR [OUTPUT_DIR]}
OUTPUT_DIR=${2:-$BUILD_DIR/screenshots}
mkdir -p "$OUTPUT_DIR"
exec xvfb-run -a env QT_QPA_PLATFORM=xcb VANTREL_SCREENSHOT_DIR="$OUTPUT_DIR" \
  "$BUILD_DIR/Examples/VantrelDemo/vantrel_demo_widget_tests" --gtest_filter='ClientPageScreens.*'
