#!/usr/bin/env bash
# Compiles the client and checks that the committed dist/ is what src/ compiles to:
#   clients/js/build.sh BUILD_DIR            fail when dist/ differs from the compiled src/
#   clients/js/build.sh BUILD_DIR --update   write the compiled src/ into dist/
# BUILD_DIR is a build folder: TypeScript (the version package.json pins) and ws (for the tests,
# the version benchmarks/peers/package.json pins) are installed into BUILD_DIR/node_modules
# when they are not there yet, and src/ compiles into BUILD_DIR/dist. Nothing is written next to
# the sources but dist/, and only with --update.
set -euo pipefail

say() { printf 'build.sh: %s\n' "$*" >&2; }

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ] || { [ $# -eq 2 ] && [ "$2" != --update ]; }; then
    say "usage: $0 BUILD_DIR [--update]"
    exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
peers_dir="$(cd "$here/../../benchmarks/peers" && pwd)"

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -ne 0 ]; then
    say "the JavaScript client needs node and npm; missing: ${missing[*]}"
    say "on Debian, as root: apt-get install -y ${missing[*]}"
    exit 1
fi

mkdir -p "$1"
dest="$(cd "$1" && pwd)"
case "$dest/" in
    "$here/"*)
        say "BUILD_DIR must be a build folder, not inside the sources ($dest)"
        exit 2
        ;;
esac

ts_pinned="$(node -p 'require(process.argv[1]).devDependencies.typescript' "$here/package.json")"
ws_pinned="$(node -p 'require(process.argv[1]).dependencies.ws' "$peers_dir/package.json")"

# The version of package NAME installed in DEST/node_modules, or nothing.
installed() {
    node -p 'try { require(process.argv[1]).version } catch { "" }' \
        "$dest/node_modules/$1/package.json"
}

if [ "$(installed typescript)" != "$ts_pinned" ] || [ "$(installed ws)" != "$ws_pinned" ]; then
    node -e '
const [out, ts, ws] = process.argv.slice(1);
const manifest = { name: "kem-websocket-client-build", version: "1.0.0", private: true,
                   license: "UNLICENSED", dependencies: { typescript: ts, ws } };
require("fs").writeFileSync(out, JSON.stringify(manifest, null, 2) + "\n");
' "$dest/package.json" "$ts_pinned" "$ws_pinned"
    if ! npm install --prefix "$dest" --no-audit --no-fund >&2; then
        say "npm install of typescript $ts_pinned and ws $ws_pinned into $dest failed" \
            "(is the npm registry reachable?)"
        exit 1
    fi
    for pair in "typescript:$ts_pinned" "ws:$ws_pinned"; do
        if [ "$(installed "${pair%%:*}")" != "${pair#*:}" ]; then
            say "expected ${pair%%:*} ${pair#*:} in $dest/node_modules, found" \
                "'$(installed "${pair%%:*}")'"
            exit 1
        fi
    done
fi

rm -rf "$dest/dist"
if ! node "$dest/node_modules/typescript/bin/tsc" -p "$here/tsconfig.json" --outDir "$dest/dist"
then
    say "src/ does not compile (above)"
    exit 1
fi

if [ "${2:-}" = --update ]; then
    rm -rf "$here/dist"
    cp -R "$dest/dist" "$here/dist"
    say "dist/ written from src/ (TypeScript $ts_pinned)"
elif ! diff -ru "$here/dist" "$dest/dist" >&2; then
    say "the committed dist/ is not what src/ compiles to (diff above, - committed, + compiled);" \
        "run: clients/js/build.sh $1 --update"
    exit 1
else
    say "dist/ is what src/ compiles to (TypeScript $ts_pinned); ws $ws_pinned in $dest/node_modules"
fi
