#!/usr/bin/env bash
# Runs a command in its own loopback-only network and mount namespace in which a 1 MiB tmpfs is
# mounted at a fresh directory, named to the command by KESSLING_SMALL_DISK.
set -euo pipefail
mountpoint=$(mktemp -d "${TMPDIR:-/tmp}/kessling-small-disk-XXXXXX")
trap 'rmdir "$mountpoint"' EXIT
unshare -rnm sh -c '
  ip link set lo up &&
  mount -t tmpfs -o size=1m kessling-small-disk "$0" &&
  KESSLING_SMALL_DISK="$0" exec "$@"' "$mountpoint" "$@"
