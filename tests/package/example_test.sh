#!/usr/bin/env bash
# The README's example: the README quotes it as it is, and it fails as a real program should,
# with one line and a non-zero status. Usage: example_test.sh EXAMPLE SOURCE WORK
set -euo pipefail
example=$1 source=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

readme=$(<"$source/README.md")
for quoted in docs/example.cpp tests/package/consumer/CMakeLists.txt; do
  [[ $readme == *"$(<"$source/$quoted")"* ]] || fail "README.md does not quote $quoted as it is"
done

# Any torrent nobody has: the engine never hears of it.
link="magnet:?xt=urn:btih:5f2c7d0e9a41b3c86d17e0f4a92b58c3e6d1f07a"
# CASE | the one line expected on standard error | arguments
cases=(
  "missing save directory|example: Save path directory does not exist.|$link|$work/missing/downloads|5"
  "no peer answers|example: Timed out waiting for the torrent's metadata|$link&x.pe=127.0.0.1:1|$work/downloads|2"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected arguments <<<"$entry"
  IFS='|' read -r -a arguments <<<"$arguments"
  status=0
  "$example" "${arguments[@]}" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "$name: exit status $status"
  [ ! -s "$work/out" ] || fail "$name: wrote to standard output"
  [ "$(<"$work/err")" = "$expected" ] || fail "$name: standard error was:"$'\n'"$(<"$work/err")"
  echo "$name: one line, status 1"
done
