#!/usr/bin/env bash
# Installs the fan-out benchmark's node peers into DEST, a build folder:
#   benchmarks/fanout/install_peers.sh DEST
# - ws, at the version benchmarks/peers/node_ws/package.json pins, and every package that
#   package.json beside this script pins (uWebSockets.js, @btc-vision/uwebsockets.js; socket.io,
#   @socket.io/redis-adapter and redis for the cross-process run), at those versions, into
#   DEST/node_modules;
# - when the C library here lacks a version the uWebSockets.js module for this node needs
#   (its prebuilt modules want glibc 2.38; Debian 12 has 2.36): a copy of the module with that
#   need marked weak (weaken_version_need.py), and DEST/libkem_isoc23_forward.so, built from
#   isoc23_forward.c, which provides the three functions the need covers when preloaded;
# - DEST/fanout-peers.json, which tells run_fanout_bench.py where all of that is.
# Then it loads the module once, the way the benchmark does, to prove that it works. Nothing is
# written next to the sources.
set -euo pipefail

say() { printf 'install_peers.sh: %s\n' "$*" >&2; }

if [ $# -ne 1 ] || [ -z "$1" ]; then
    say "usage: $0 DEST"
    exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node_ws_dir="$(cd "$here/../peers/node_ws" && pwd)"

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v cc >/dev/null 2>&1 || missing+=(gcc)
command -v readelf >/dev/null 2>&1 || missing+=(binutils)
[ -x /usr/bin/python3 ] || missing+=(python3)
if [ ${#missing[@]} -ne 0 ]; then
    say "the node peers need node, npm, a C compiler, readelf and python3; missing:" \
        "${missing[*]}"
    say "on Debian, as root: apt-get install -y ${missing[*]}"
    exit 1
fi

mkdir -p "$1"
dest="$(cd "$1" && pwd)"
case "$dest/" in
    "$here/"* | "$node_ws_dir/"*)
        say "DEST must be a build folder, not inside the sources ($dest)"
        exit 2
        ;;
esac

uws_name=@btc-vision/uwebsockets.js
ws_pinned="$(node -p "require(process.argv[1]).dependencies.ws" "$node_ws_dir/package.json")"
uws_pinned="$(node -p "require(process.argv[1]).dependencies[process.argv[2]]" \
    "$here/package.json" "$uws_name")"

# One package.json naming every pin, so that npm installs exactly these versions.
node -e '
const [out, wsVersion, ours] = process.argv.slice(1);
const manifest = { name: "kem-fanout-peers-build", version: "1.0.0", private: true,
                   license: "UNLICENSED",
                   dependencies: { ws: wsVersion, ...require(ours).dependencies } };
require("fs").writeFileSync(out, JSON.stringify(manifest, null, 2) + "\n");
' "$dest/package.json" "$ws_pinned" "$here/package.json"
if ! npm install --prefix "$dest" --no-audit --no-fund; then
    say "npm install of the pins of $here/package.json and ws $ws_pinned into $dest failed" \
        "(is the npm registry reachable?)"
    exit 1
fi
# name:version of every pin, one a line.
pins="$(node -p '
const deps = require(process.argv[1]).dependencies;
Object.entries(deps).map(([name, version]) => name + ":" + version).join("\n")
' "$dest/package.json")"
while read -r pair; do
    name="${pair%:*}"
    pinned="${pair##*:}"
    installed="$(node -p "require(process.argv[1]).version" \
        "$dest/node_modules/$name/package.json")"
    if [ "$installed" != "$pinned" ]; then
        say "expected $name $pinned in $dest/node_modules, found $installed"
        exit 1
    fi
done <<<"$pins"

module_name="uws_$(node -p 'process.platform + "_" + process.arch + "_" + process.versions.modules').node"
module="$dest/node_modules/$uws_name/$module_name"
if [ ! -f "$module" ]; then
    say "$uws_name $uws_pinned has no $module_name for node $(node --version) on this platform"
    exit 1
fi

# The GLIBC_x.y versions the module needs that this C library does not have.
libc_version="$(getconf GNU_LIBC_VERSION | awk '{print $2}')"
lacking=()
while read -r needed; do
    if [ "$(printf '%s\n%s\n' "$needed" "$libc_version" | sort -V | tail -n1)" != "$libc_version" ]
    then
        lacking+=("GLIBC_$needed")
    fi
done < <(LC_ALL=C readelf -V --wide "$module" 2>/dev/null \
             | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -u)

preload=""
loaded_module="$module"
if [ ${#lacking[@]} -ne 0 ]; then
    if [ "${lacking[*]}" != "GLIBC_2.38" ]; then
        say "$module_name needs ${lacking[*]} of libc.so.6, but glibc here is $libc_version;" \
            "only GLIBC_2.38 can be stood in for"
        exit 1
    fi
    say "glibc here is $libc_version, $module_name needs GLIBC_2.38: patching a copy"
    mkdir -p "$dest/uws-patched"
    loaded_module="$dest/uws-patched/$module_name"
    /usr/bin/python3 "$here/weaken_version_need.py" "$module" "$loaded_module" \
        --file libc.so.6 --version GLIBC_2.38 \
        --symbols __isoc23_strtol,__isoc23_strtoul,__isoc23_sscanf
    preload="$dest/libkem_isoc23_forward.so"
    cc -std=c11 -O2 -Wall -Wextra -Werror -shared -fPIC "$here/isoc23_forward.c" -o "$preload"
fi

# "pins" holds every package and version installed, ws's and uws's too.
node -e '
const [out, wsVersion, uwsVersion, module, preload, built] = process.argv.slice(1);
const manifest = { ws: wsVersion, uws: uwsVersion, uwsModule: module,
                   preload: preload || null, nodeModules: require("path").dirname(out) +
                   "/node_modules", pins: require(built).dependencies };
require("fs").writeFileSync(out, JSON.stringify(manifest, null, 2) + "\n");
' "$dest/fanout-peers.json" "$ws_pinned" "$uws_pinned" "$loaded_module" "$preload" \
    "$dest/package.json"

# Load the module and start and stop an App, as uws_fanout.js does.
if ! LD_PRELOAD="$preload" node -e '
const uws = require(process.argv[1]);
uws.App().listen("127.0.0.1", 0, (socket) => {
    if (!socket) { process.exit(1); }
    uws.us_listen_socket_close(socket);
});
' "$loaded_module"; then
    say "$loaded_module does not load${preload:+ with LD_PRELOAD=$preload}"
    exit 1
fi
# Load socket.io and its Redis adapter, as socketio_fanout.js does.
if ! NODE_PATH="$dest/node_modules" node -e '
require("socket.io"); require("@socket.io/redis-adapter"); require("redis");
'; then
    say "socket.io, @socket.io/redis-adapter or redis does not load from $dest/node_modules"
    exit 1
fi
say "installed in $dest/node_modules: $(tr '\n' ' ' <<<"$pins")" \
    "${preload:+(uWebSockets.js module patched, preload $preload)}"
