#!/usr/bin/env bash
# Installs the library, shared and static, into one temporary prefix, checks what landed there
# and what the shared library exports, then builds the consumer program three ways against it
# (find_package, pkg-config, add_subdirectory), each run reading a register over a pty.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$PWD"
work="$src/build-consumer"
prefix="$work/prefix"
rm -rf "$work"
mkdir -p "$work"
lib_options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DVANTREL_BUILD_TESTS=OFF
  -DVANTREL_BUILD_BENCHMARKS=OFF -DVANTREL_BUILD_EXAMPLES=OFF -DVANTREL_SANITIZE= -DVANTREL_INSTALL=ON)

fail() { echo "FAIL: $*"; exit 1; }

for shared in ON OFF; do
  cmake -S . -B "$work/lib-$shared" "${lib_options[@]}" -DBUILD_SHARED_LIBS="$shared" >/dev/null
  cmake --build "$work/lib-$shared" -j2 >/dev/null
  cmake --install "$work/lib-$shared" >/dev/null
done

for f in include/vantrel/Vantrel.h include/vantrel/Framework/Component.h include/vantrel/port/SerialDevice.h \
  include/vantrel/compat/Vantrel.h \
  lib/libvantrel.a lib/libvantrel.so lib/cmake/Vantrel/VantrelConfig.cmake \
  lib/cmake/Vantrel/VantrelConfigVersion.cmake lib/pkgconfig/vantrel.pc share/doc/Vantrel/LICENSE; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
if find "$prefix" -name "*Scripted*" | grep -q .; then fail "the scripted test device is installed"; fi
for f in include/vantrel/internal include/vantrel/TransactionThread.h; do
  [ ! -e "$prefix/$f" ] || fail "$f is internal but installed"
done
# Installed headers include only installed headers, each reached by its namespaced path with the
# include path that users get (the folder above include/vantrel, and the forwarders).
for h in $(cd "$prefix/include/vantrel" && find . -name "*.h"); do
  echo "#include <vantrel/${h#./}>" |
    c++ -std=c++20 -fsyntax-only -I"$prefix/include" -I"$prefix/include/vantrel/compat" -x c++ - \
    || fail "$h does not build on its own from the installed headers"
done
# Only forwarders sit on the path by their names alone: Vantrel.h and the port/ headers.
extra=$(find "$prefix/include/vantrel/compat" -type f -printf '%P\n' | grep -Ev '^(Vantrel\.h|port/[^/]*\.h)$' || true)
[ -z "$extra" ] || fail "include/vantrel/compat holds more than the forwarders: $extra"
soname=$(readelf -d "$prefix/lib/libvantrel.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvantrel.so.0 ] || fail "SONAME is '$soname', not libvantrel.so.0"
echo "ok   installed: headers, libvantrel.a, libvantrel.so ($soname), CMake package, vantrel.pc, LICENSE"

nm -D --defined-only "$prefix/lib/libvantrel.so" | awk '{ print $3 }' | c++filt >"$work/exported.txt"
[ -s "$work/exported.txt" ] || fail "the shared library exports nothing"
outside=$(grep -Ev "^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-)?virtual thunk to )?Vantrel::" \
  "$work/exported.txt" || true)
[ -z "$outside" ] || fail "exported outside the Vantrel namespace:"$'\n'"$outside"
if grep -q Scripted "$work/exported.txt"; then fail "the shared library exports the scripted test device"; fi
grep -q "^Vantrel::TModbusClient::ReadHoldingRegisters" "$work/exported.txt" || fail "the client API is not exported"
# Classes derived outside, and exceptions caught outside, need the type information and
# virtual tables of every named Vantrel class.
nm -C --defined-only "$prefix/lib/libvantrel.so" |
  sed -n 's/^[0-9a-f]* . \(\(typeinfo\|typeinfo name\|vtable\) for Vantrel::.*\)$/\1/p' |
  grep -Ev "anonymous namespace|\{lambda" | sort -u >"$work/type-symbols.txt"
grep -q "^typeinfo for Vantrel::EVantrelError$" "$work/type-symbols.txt" || fail "no type information in the library"
missing=$(comm -23 "$work/type-symbols.txt" <(sort -u "$work/exported.txt"))
[ -z "$missing" ] || fail "type information or virtual tables not exported:"$'\n'"$missing"
echo "ok   exported: $(wc -l <"$work/exported.txt") symbols, all in the Vantrel namespace"

# Runs a consumer build; Linked says whether it must need libvantrel.so.0 at run time.
check_run() {
  local exe="$1" linked="$2" out
  if readelf -d "$exe" | grep "NEEDED.*libvantrel.so.0" >/dev/null; then
    [ "$linked" = shared ] || fail "$exe links the shared library, not the static one"
  else
    [ "$linked" = static ] || fail "$exe does not link the shared library"
  fi
  out=$(timeout 30 "$exe") || fail "$exe failed: $out"
  [ "$out" = "register 7: 1234" ] || fail "$exe printed '$out'"
  echo "ok   $exe ($linked): $out"
}

consumer="$src/Tests/consumer"
# The README shows this program; its copy must be the file built here.
awk '/<!-- consumer sample: Tests\/consumer\/main.cpp -->/ { on = 1; next }
     on && /^```cpp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside' README.md >"$work/readme-sample.cpp"
diff -u "$consumer/main.cpp" "$work/readme-sample.cpp" >/dev/null ||
  fail "the README's sample differs from Tests/consumer/main.cpp"
echo "ok   the README's sample is Tests/consumer/main.cpp"
cmake -S "$consumer" -B "$work/find-shared" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find-shared" >/dev/null
check_run "$work/find-shared/vantrel_consumer" shared
cmake -S "$consumer" -B "$work/find-static" -DCMAKE_PREFIX_PATH="$prefix" -DVANTREL_USE_STATIC_LIBS=ON >/dev/null
cmake --build "$work/find-static" >/dev/null
check_run "$work/find-static/vantrel_consumer" static

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
echo '#include "Vantrel.h"' | c++ -std=c++20 -fsyntax-only $(pkg-config --cflags vantrel) -x c++ - ||
  fail "#include \"Vantrel.h\" does not build with pkg-config's flags"
for h in '"ModbusClient.h"' '<SystemServices.h>' '"FrameCodec.h"'; do
  # shellcheck disable=SC2046
  if echo "#include $h" | c++ -std=c++20 -fsyntax-only $(pkg-config --cflags vantrel) -x c++ - 2>/dev/null; then
    fail "#include $h finds the library's header: a generic name is on the user's path"
  fi
done
echo "ok   pkg-config: <vantrel/Vantrel.h> and \"Vantrel.h\"; no other header by its name alone"
flags=(-std=c++20 -Wall -Wextra -Wpedantic -Werror)
# shellcheck disable=SC2046
c++ "${flags[@]}" "$consumer/main.cpp" $(pkg-config --cflags --libs vantrel) -Wl,-rpath,"$prefix/lib" \
  -o "$work/pc-shared"
check_run "$work/pc-shared" shared
# shellcheck disable=SC2046
c++ "${flags[@]}" "$consumer/main.cpp" $(pkg-config --cflags vantrel) \
  $(pkg-config --static --libs vantrel | sed 's/-lvantrel/-l:libvantrel.a/') -o "$work/pc-static"
check_run "$work/pc-static" static

cmake -S "$consumer" -B "$work/subdir" -DVANTREL_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/subdir" -j2 >/dev/null
check_run "$work/subdir/vantrel_consumer" static
