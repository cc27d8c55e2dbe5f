#!/usr/bin/env bash
# Installs WebTorrent beside this script, once. Its WebRTC add-on (node-datachannel) would
# download a prebuilt binary at install time, so it is replaced by a stub whose classes throw:
# the benchmark turns WebRTC trackers off and never reaches it. fs-native-extensions crashes
# Node 20 on load; its one user falls back without it.
set -euo pipefail
cd "$(dirname "$0")"
if [ -f node_modules/.kessling-ready ]; then exit 0; fi
command -v npm >/dev/null || { echo "npm is missing (Debian: apt-get install npm)" >&2; exit 1; }
npm install --ignore-scripts --no-audit --no-fund --loglevel=error
rm -rf node_modules/node-datachannel node_modules/fs-native-extensions
mkdir -p node_modules/node-datachannel
cat > node_modules/node-datachannel/package.json <<'JSON'
{ "name": "node-datachannel", "version": "0.0.0-stub", "type": "module",
  "exports": { ".": "./index.js", "./polyfill": "./index.js" } }
JSON
cat > node_modules/node-datachannel/index.js <<'JS'
class Unavailable { constructor() { throw new Error('WebRTC is not available in this benchmark'); } }
export class PeerConnection extends Unavailable {}
export class RtcpReceivingSession extends Unavailable {}
export class Video extends Unavailable {}
export class Audio extends Unavailable {}
export function cleanup() {}
export default { PeerConnection, RtcpReceivingSession, Video, Audio, cleanup };
JS
touch node_modules/.kessling-ready
