#!/usr/bin/env bash
# Runs a command in a nested loopback-only namespace that also holds a veth pair (both ends
# inside it) carrying the documentation address 192.0.2.99, so "every interface" is more than
# loopback there while nothing can leave.
set -euo pipefail
exec unshare -rn sh -c '
  ip link set lo up &&
  ip link add kess0 type veth peer name kess1 &&
  ip addr add 192.0.2.99/24 dev kess0 &&
  ip link set kess0 up && ip link set kess1 up &&
  KESSLING_SECOND_INTERFACE=192.0.2.99 exec "$@"' with-second-interface "$@"
