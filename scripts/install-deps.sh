#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need; as a non-root user it
# prints the exact apt-get line instead. --fuzz adds the compiler and runtime of the fuzz run.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libtorrent-rasterbar-dev libboost-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libcpp-httplib-dev libpugixml-dev
  iproute2 util-linux curl python3
  ffmpeg mpv vlc
  # The serve page's browser test plays a clip in headless chromium.
  chromium
  # The cast test's renderer, with the decoders its GStreamer needs for H.264 in MP4.
  gmediarender gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
)
if [ "${1:-}" = --fuzz ]; then
  shift
  packages+=(clang-14 libclang-rt-14-dev)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
