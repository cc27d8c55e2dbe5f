#!/usr/bin/env bash
# Installs the library as a user would, then builds and runs programs against the installed copy
# alone, through CMake and through pkg-config. Usage: install_test.sh static|shared SOURCE WORK
set -euo pipefail
form=$1 source=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
fail() { echo "FAIL ($form): $*" >&2; exit 1; }
# Runs a step quietly; a failing step shows its output.
step() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$*"; }; }
# Parallel but bounded: the suite runs beside this, and both forms may build at once.
build() { step cmake --build "$1" --parallel 3; }

rm -rf "$work"
mkdir -p "$work"
shared=OFF tools=OFF
# The command comes along only where the check needs it: with the shared library.
if [ "$form" = shared ]; then shared=ON tools=ON; fi

step cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESSLING_BUILD_TESTS=OFF -DKESSLING_BUILD_TOOLS=$tools -DBUILD_SHARED_LIBS=$shared
build "$work/build"
step cmake --install "$work/build" --prefix "$prefix"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
version=$(pkg-config --modversion kessling)

# What the consumer prints, from the library's own answers.
check_consumer() {
  local output
  output=$(env -u LD_LIBRARY_PATH "$1") || fail "$1 exited $?"
  local expected
  expected=$(printf '%s\n' "Kessling $version" \
    "refused: Info hash must be either 40 (SHA1) or 64 (SHA256) characters long." "torrents: 0")
  [ "$output" = "$expected" ] || fail "$1 printed:"$'\n'"$output"
}

# Through CMake; the consumer sets no C++ standard of its own.
step cmake -S "$here/consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
build "$work/consumer-cmake"
check_consumer "$work/consumer-cmake/consumer"

# Through pkg-config alone.
case " $(pkg-config --cflags kessling) " in *" -std="*) fail "Cflags set a language standard";; esac
step c++ -std=c++20 "$here/consumer/consumer.cpp" $(pkg-config --cflags --libs kessling) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kessling)" -o "$work/consumer-pkg-config"
check_consumer "$work/consumer-pkg-config"
# The README's example builds the same way; without arguments it answers with its usage.
step c++ -std=c++20 "$source/docs/example.cpp" $(pkg-config --cflags --libs kessling) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kessling)" -o "$work/example"
status=0
env -u LD_LIBRARY_PATH "$work/example" 2>"$work/example.err" || status=$?
[ "$status" -eq 2 ] && grep -q "^usage: example" "$work/example.err" || fail "example without arguments: status $status"

if [ "$form" = static ]; then
  # Every installed header compiles on its own, strictly.
  find "$prefix/include/kessling" -name '*.hpp' | sort | while read -r header; do
    echo "#include \"${header#"$prefix/include/"}\"" | c++ -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic \
      -Wconversion -Werror $(pkg-config --cflags kessling) -x c++ - || fail "$header does not compile alone"
  done

  # find_package under QUIET and REQUIRED, with libtorrent visible and hidden from pkg-config.
  probe() {  # MODE LIBTORRENT(visible|hidden) -> prints the probe's output, returns its status
    local dir="$work/probe-$1-$2" status=0
    if [ "$2" = hidden ]; then mkdir -p "$work/no-packages"; fi
    PKG_CONFIG_LIBDIR=$([ "$2" = hidden ] && echo "$work/no-packages" || pkg-config --variable pc_path pkg-config) \
      cmake -S "$here/probe" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DPROBE_MODE="$1" >"$dir.log" 2>&1 || status=$?
    cat "$dir.log"
    return $status
  }
  output=$(probe QUIET visible) || fail "QUIET look-up failed to configure:"$'\n'"$output"
  grep -qx -- "-- Kessling_FOUND=1" <<<"$output" || fail "not found with libtorrent present:"$'\n'"$output"
  grep -qx -- "-- leaked=" <<<"$output" || fail "variables left in the caller's scope:"$'\n'"$output"
  output=$(probe QUIET hidden) || fail "QUIET look-up without libtorrent stopped the configuration:"$'\n'"$output"
  grep -qx -- "-- Kessling_FOUND=0" <<<"$output" || fail "found without libtorrent:"$'\n'"$output"
  grep -qx -- "-- leaked=" <<<"$output" || fail "variables left in the caller's scope:"$'\n'"$output"
  if output=$(probe REQUIRED hidden); then fail "REQUIRED look-up without libtorrent configured:"$'\n'"$output"; fi
  grep -q "libtorrent-rasterbar" <<<"$output" || fail "REQUIRED failure does not name libtorrent:"$'\n'"$output"
else
  library="$(pkg-config --variable=libdir kessling)/libkessling.so"
  soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "libkessling.so.${version%.*}" ] || fail "soname '$soname' for version $version"
  exports=$(nm -D --defined-only -C "$library")
  grep -q "Kessling::TorrentSession::Create" <<<"$exports" || fail "the API is not exported"
  if grep -E "boost::|libtorrent::" <<<"$exports"; then fail "exports the symbols above"; fi

  tool="$prefix/bin/kessling"
  [ "$(env -u LD_LIBRARY_PATH "$tool" --version)" = "kessling $version" ] || fail "kessling --version"
  # Read whole before matching: grep -q leaving early would kill ldd by SIGPIPE, a failure under pipefail.
  libraries=$(env -u LD_LIBRARY_PATH ldd "$tool")
  grep -q "libkessling.so.* => $prefix/" <<<"$libraries" || fail "kessling does not load the installed library"
fi
echo "$form library: installed, found and used through CMake and pkg-config"
