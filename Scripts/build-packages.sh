#!/usr/bin/env bash
# Builds the Debian packages libvantrel0, libvantrel-dev, vantrel-tools and vantrel-demo with
# CPack: a static tree and a shared one (Release, Debian's build flags, prefix /usr), then cpack
# on the shared tree, which takes the static tree's libvantrel.a into libvantrel-dev.
# Usage: Scripts/build-packages.sh [OUT_DIR]   (default build-packages/debs; the .deb files only)
# Needs what Scripts/install-deps.sh packages installs.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$PWD/build-packages"
out="$(realpath -m "${1:-$work/debs}")"
jobs="${JOBS:-$(nproc)}"

# Debian's hardening flags, all of them; the preprocessor's go with the compiler's, which CMake reads.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
common=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags"
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
  -DVANTREL_WERROR=OFF -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF
  -DVANTREL_BUILD_EXAMPLES=OFF -DVANTREL_SANITIZE= -DVANTREL_FUZZ=OFF -DVANTREL_INSTALL=ON
  # cpack installs what was built; it builds nothing more.
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)

cmake -S . -B "$work/static" "${common[@]}" -DBUILD_SHARED_LIBS=OFF -DVANTREL_BUILD_TOOLS=OFF \
  -DVANTREL_PACKAGE=OFF >/dev/null
cmake --build "$work/static" -j"$jobs" --target vantrel

cmake -S . -B "$work/shared" "${common[@]}" -DBUILD_SHARED_LIBS=ON -DVANTREL_BUILD_TOOLS=ON \
  -DVANTREL_PACKAGE=ON -DVANTREL_PACKAGE_STATIC_BUILD="$work/static" >/dev/null
cmake --build "$work/shared" -j"$jobs" --target vantrel vantrel_tool VantrelDemo vantrel_man

rm -rf "$work/cpack"
mkdir -p "$out"
rm -f "$out"/*.deb
(cd "$work/shared" && cpack -G DEB -B "$work/cpack")
mv "$work/cpack"/*.deb "$out/"
ls -l "$out"/*.deb
