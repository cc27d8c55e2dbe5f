#!/usr/bin/env bash
# Runs a command in a network namespace of its own with loopback up, where the cast tests make
# veth links (198.18.0.0/15) to the renderers' namespaces; nothing there reaches the machine's
# interfaces.
set -euo pipefail
exec unshare -rn sh -c 'ip link set lo up && KESSLING_CAST_NETWORK=1 exec "$@"' with-renderer-network "$@"
