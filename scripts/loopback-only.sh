#!/usr/bin/env bash
# Runs a command inside a fresh network namespace whose only interface is loopback, so that no
# engine it starts can reach beyond this machine.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

if ! unshare -rn true 2>/dev/null; then
  echo "error: cannot create a loopback-only network namespace (unshare -rn failed)." >&2
  echo "Enable unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1) or run as root." >&2
  echo "Refusing to run torrent sessions on the open network." >&2
  exit 1
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' loopback-only "$@"
