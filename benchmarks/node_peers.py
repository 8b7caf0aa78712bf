"""The node peers' installation: the packages peers/install.sh puts into a build folder, and the
environments the peers run in. Import it after putting benchmarks/ on sys.path."""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALLER = os.path.join(HERE, "peers", "install.sh")
PACKAGE = os.path.join(HERE, "peers", "package.json")


def pinned_packages():
    """{package: version} of every package peers/package.json pins."""
    with open(PACKAGE) as package:
        return json.load(package)["dependencies"]


def manifest(dest):
    """DEST/peers.json, after peers/install.sh DEST when it is missing or stale: the manifest
    and None, or None and the reason the peers cannot be had."""
    if not dest:
        return None, "no --peers DEST given"
    path = os.path.join(os.path.abspath(dest), "peers.json")
    pins = pinned_packages()

    def current():
        try:
            with open(path) as manifest_file:
                found = json.load(manifest_file)
            files = [found["uwsModule"], found["preload"] or found["uwsModule"]]
            files += [os.path.join(found["nodeModules"], name, "package.json") for name in pins]
        except (OSError, ValueError, KeyError, TypeError):
            return None
        return found if found["pins"] == pins and all(map(os.path.exists, files)) else None

    found = current()
    if found is None:
        print(f"installing {', '.join(f'{n} {v}' for n, v in pins.items())} into {dest}",
              flush=True)
        try:
            result = subprocess.run([INSTALLER, dest], timeout=600)
        except subprocess.TimeoutExpired:
            return None, "peers/install.sh took longer than 600 s"
        if result.returncode != 0:
            return None, f"peers/install.sh {dest} failed (exit {result.returncode})"
        found = current()
        if found is None:
            return None, f"peers/install.sh left no usable {path}"
    return found, None


def environments(found):
    """The environments the peers of a manifest run in: (ws and socket.io, uWebSockets.js). The
    second loads the module the manifest names, with the preload it needs, if any."""
    ws = dict(os.environ, NODE_PATH=found["nodeModules"])
    uws = dict(ws, KEM_UWS_MODULE=found["uwsModule"])
    if found["preload"]:
        uws["LD_PRELOAD"] = found["preload"]
    return ws, uws
