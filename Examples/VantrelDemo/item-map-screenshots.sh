#!/bin/sh
# Pictures of the item map page and the item editor under a virtual X server.
# Usage: item-map-screenshots.sh BUILD_DIR [OUTPUT_DIR]
# Needs xvfb-run and mbpoll; writes item-map-page.png and item-editor-holding-register.png.
set -eu
BUILD_DIR=${1:?usage: $0 BUILD_DIR [OUTPUT_DIR]}
OUTPUT_DIR=${2:-$BUILD_DIR/screenshots}
mkdir -p "$OUTPUT_DIR"
exec xvfb-run -a env QT_QPA_PLATFORM=xcb VANTREL_SCREENSHOT_DIR="$OUTPUT_DIR" \
  "$BUILD_DIR/Examples/VantrelDemo/vantrel_demo_widget_tests" --gtest_filter='ItemMapScreens.*'
