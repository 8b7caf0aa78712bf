#!/usr/bin/env bash
# Installs the node peer's one dependency, ws at the version package.json pins, into DEST:
#   benchmarks/peers/node_ws/install.sh DEST
# DEST is a build folder; afterwards run the peer with NODE_PATH=DEST/node_modules, e.g.
#   NODE_PATH=DEST/node_modules node benchmarks/peers/node_ws/echo_server.js --port 0
# Nothing is written next to this script, so node_modules never enters the source tree.
set -euo pipefail

say() { printf 'install.sh: %s\n' "$*" >&2; }

if [ $# -ne 1 ] || [ -z "$1" ]; then
    say "usage: $0 DEST"
    exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -ne 0 ]; then
    say "node and npm are needed to run the node peer; missing: ${missing[*]}"
    say "on Debian, as root: apt-get install -y ${missing[*]}"
    exit 1
fi

mkdir -p "$1"
dest="$(cd "$1" && pwd)"
if [ "$dest" = "$here" ]; then
    say "DEST must be a build folder, not the peer's source folder $here"
    exit 2
fi

# npm installs what DEST/package.json names: ours, copied, so that the version is pinned in one
# place.
cp "$here/package.json" "$dest/package.json"
pinned="$(node -p "require(process.argv[1]).dependencies.ws" "$here/package.json")"
if ! npm install --prefix "$dest" --no-audit --no-fund; then
    say "npm install of ws $pinned into $dest failed (is the npm registry reachable?)"
    exit 1
fi
installed="$(node -p "require(process.argv[1]).version" "$dest/node_modules/ws/package.json")"
if [ "$installed" != "$pinned" ]; then
    say "expected ws $pinned in $dest/node_modules, found $installed"
    exit 1
fi
say "ws $installed installed in $dest/node_modules"
