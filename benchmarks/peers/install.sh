#!/usr/bin/env bash
# Installs the node peers' packages, at the versions package.json beside this script pins, into
# DEST/node_modules (DEST a build folder; nothing is written next to the sources):
#   benchmarks/peers/install.sh DEST
# When the C library here lacks the GLIBC_2.38 the uWebSockets.js module for this node needs
# (Debian 12 has 2.36), it also makes a copy of the module with that need weak
# (weaken_version_need.py) and DEST/libkem_isoc23_forward.so from isoc23_forward.c, which
# provides the three functions the need covers when preloaded. DEST/peers.json then says where
# everything is (benchmarks/drivers.py reads it), and the module and socket.io are loaded once
# to prove that they work.
set -euo pipefail

say() { printf 'install.sh: %s\n' "$*" >&2; }

[ $# -eq 1 ] && [ -n "$1" ] || { say "usage: $0 DEST"; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in node:nodejs npm:npm cc:gcc readelf:binutils python3:python3; do
    command -v "${tool%:*}" >/dev/null 2>&1 || lacking_packages+=" ${tool#*:}"
done
if [ -n "${lacking_packages:-}" ]; then
    say "the node peers need node, npm, cc, readelf and python3; on Debian, as root:" \
        "apt-get install -y$lacking_packages"
    exit 1
fi
mkdir -p "$1"
dest="$(cd "$1" && pwd)"
case "$dest/" in "$here/"*) say "DEST must be a build folder, not in $here"; exit 2 ;; esac

cp "$here/package.json" "$dest/package.json"
npm install --prefix "$dest" --no-audit --no-fund ||
    { say "npm install into $dest failed (is the npm registry reachable?)"; exit 1; }
# Every pin installed at its version; the module file of uWebSockets.js for this node.
module="$(node -e '
const [dest] = process.argv.slice(1);
const pins = require(`${dest}/package.json`).dependencies;
for (const [name, version] of Object.entries(pins)) {
    const found = require(`${dest}/node_modules/${name}/package.json`).version;
    if (found !== version) throw new Error(`expected ${name} ${version}, found ${found}`);
}
const { platform, arch, versions } = process;
console.log(`${dest}/node_modules/@btc-vision/uwebsockets.js/` +
    `uws_${platform}_${arch}_${versions.modules}.node`);
' "$dest")"
[ -f "$module" ] || { say "uWebSockets.js has no $module for node $(node --version)"; exit 1; }

# The GLIBC_x.y versions the module needs beyond this C library's.
libc="$(getconf GNU_LIBC_VERSION | awk '{print $2}')"
beyond="$(LC_ALL=C readelf -V --wide "$module" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' |
    sort -u | while read -r v; do
        [ "$(printf '%s\n%s\n' "$v" "$libc" | sort -V | tail -n1)" = "$libc" ] || echo "$v"
    done | tr '\n' ' ')"
preload=""
if [ -n "$beyond" ]; then
    if [ "$beyond" != "2.38 " ]; then
        say "the module needs GLIBC $beyond; glibc here is $libc: only 2.38 can be stood in for"
        exit 1
    fi
    say "glibc here is $libc, the module needs GLIBC_2.38: patching a copy"
    mkdir -p "$dest/uws-patched"
    python3 "$here/weaken_version_need.py" "$module" "$dest/uws-patched/${module##*/}" \
        --file libc.so.6 --version GLIBC_2.38 \
        --symbols __isoc23_strtol,__isoc23_strtoul,__isoc23_sscanf
    module="$dest/uws-patched/${module##*/}"
    preload="$dest/libkem_isoc23_forward.so"
    cc -std=c11 -O2 -Wall -Wextra -Werror -shared -fPIC "$here/isoc23_forward.c" -o "$preload"
fi

# Load the module and start and stop an App as uws_peer.js does; load socket.io and Redis's.
LD_PRELOAD="$preload" NODE_PATH="$dest/node_modules" node -e '
const [module, manifest, preload, dest] = process.argv.slice(1);
require("socket.io"); require("@socket.io/redis-adapter"); require("redis");
const uws = require(module);
uws.App().listen("127.0.0.1", 0, (socket) => {
    if (!socket) throw new Error(`${module} cannot listen`);
    uws.us_listen_socket_close(socket);
    const pins = require(`${dest}/package.json`).dependencies;
    require("fs").writeFileSync(manifest, JSON.stringify({ pins, uwsModule: module,
        preload: preload || null, nodeModules: `${dest}/node_modules` }, null, 2) + "\n");
});
' "$module" "$dest/peers.json" "$preload" "$dest" ||
    { say "the packages in $dest do not load${preload:+ with LD_PRELOAD=$preload}"; exit 1; }
say "installed in $dest/node_modules${preload:+ (uWebSockets.js patched, preload $preload)}"
