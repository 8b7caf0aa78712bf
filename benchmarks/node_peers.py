"""The node peers' installation: node's ws and uWebSockets.js, put into a build folder by
fanout/install_peers.sh, and the environment a peer runs with.

Shared by benchmarks/fanout/run_fanout_bench.py, benchmarks/server/run_scaling_bench.py and
benchmarks/idle/run_idle_bench.py: import it after putting benchmarks/ on sys.path.
"""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALLER = os.path.join(HERE, "fanout", "install_peers.sh")
NODE_WS_PACKAGE = os.path.join(HERE, "peers", "node_ws", "package.json")
UWS_PACKAGE = os.path.join(HERE, "fanout", "package.json")
UWS_NAME = "@btc-vision/uwebsockets.js"


def pinned_versions():
    """The versions of ws and uWebSockets.js the package.json files pin."""
    with open(NODE_WS_PACKAGE) as package:
        ws = json.load(package)["dependencies"]["ws"]
    with open(UWS_PACKAGE) as package:
        uws = json.load(package)["dependencies"][UWS_NAME]
    return ws, uws


def pinned_packages():
    """{package: version} of every package install_peers.sh installs: ws, and the pins of
    fanout/package.json (uWebSockets.js, socket.io and what it needs for Redis)."""
    with open(NODE_WS_PACKAGE) as package:
        pins = {"ws": json.load(package)["dependencies"]["ws"]}
    with open(UWS_PACKAGE) as package:
        pins.update(json.load(package)["dependencies"])
    return pins


def manifest(dest):
    """DEST/fanout-peers.json, after install_peers.sh DEST when it is missing or stale: the
    manifest and None, or None and the reason the peers cannot be had."""
    if not dest:
        return None, "no --peers DEST given"
    dest = os.path.abspath(dest)
    manifest_path = os.path.join(dest, "fanout-peers.json")
    ws, uws = pinned_versions()
    pins = pinned_packages()

    def current():
        try:
            with open(manifest_path) as manifest_file:
                found = json.load(manifest_file)
        except (OSError, ValueError):
            return None
        files = [found.get("uwsModule") or "", os.path.join(found.get("nodeModules", ""),
                                                            "ws", "package.json")]
        if found.get("preload"):
            files.append(found["preload"])
        files += [os.path.join(found.get("nodeModules", ""), name, "package.json")
                  for name in pins]
        if (found.get("ws") != ws or found.get("uws") != uws or found.get("pins") != pins
                or not all(os.path.exists(f) for f in files)):
            return None
        return found

    found = current()
    if found is None:
        print(f"installing {', '.join(f'{n} {v}' for n, v in pins.items())} into {dest}",
              flush=True)
        try:
            result = subprocess.run([INSTALLER, dest], timeout=600)
        except subprocess.TimeoutExpired:
            return None, "install_peers.sh took longer than 600 s"
        if result.returncode != 0:
            return None, f"install_peers.sh {dest} failed (exit {result.returncode})"
        found = current()
        if found is None:
            return None, f"install_peers.sh left no usable {manifest_path}"
    return found, None


def environments(found):
    """The environments the peers of a manifest run in: (ws, uWebSockets.js). The second loads
    the module the manifest names, with the preload it needs, if any."""
    ws = dict(os.environ, NODE_PATH=found["nodeModules"])
    uws = dict(ws, KEM_UWS_MODULE=found["uwsModule"])
    if found.get("preload"):
        uws["LD_PRELOAD"] = found["preload"]
    return ws, uws
