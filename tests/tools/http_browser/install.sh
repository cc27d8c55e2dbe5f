#!/usr/bin/env bash
# Installs puppeteer-core beside this script, once, from its package-lock.json. It downloads no
# browser: the test drives Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")"
if [ -f node_modules/.kessling-ready ]; then exit 0; fi
command -v npm >/dev/null || { echo "npm is missing (Debian: apt-get install npm); the page's browser test will be skipped" >&2; exit 1; }
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
touch node_modules/.kessling-ready
