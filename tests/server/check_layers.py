#!/usr/bin/python3
"""The host's layers, checked: no file includes a file of a layer above its own.

The layers are the groups of Server/KemWebSocketServer/CMakeLists.txt's source list, from the
bottom up, each begun by a comment line. A file may include its own layer's files and those of
the layers listed before it (below it); including one listed after it is a fault, named with
both files, and so is including a file of the host that is in no layer.
"""

import os
import re
import sys

# Includes of a higher layer that are meant: server.h is the one header a program needs, the
# command line's declarations included.
MEANT = {("server.h", "server_main.h")}

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Server",
                    "KemWebSocketServer")


def layers(cmake_text):
    """{file name: layer index} from the library's source list."""
    start = cmake_text.index("add_library(KemWebSocketServer SHARED")
    end = cmake_text.index(")", start)
    index, found = -1, {}
    for line in cmake_text[start:end].splitlines()[1:]:
        line = line.strip()
        if line.startswith("#"):
            index += 1
        elif line:
            found[line] = index
    return found


def includes(path):
    """The host's own files that \\a path includes, by name."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    own = re.findall(r'#include\s+"([^"]+)"', text)
    own += re.findall(r"#include\s+<KemWebSocketServer/([^>]+)>", text)
    return own


def main():
    with open(os.path.join(HOST, "CMakeLists.txt"), encoding="utf-8") as cmake:
        layer_of = layers(cmake.read())
    if len(set(layer_of.values())) < 5 or -1 in layer_of.values():
        print("check_layers: the source list has no layer comments", file=sys.stderr)
        return 1
    faults = []
    for name, layer in sorted(layer_of.items()):
        for included in includes(os.path.join(HOST, name)):
            if included == "kemwebsocketserver_export.h" or (name, included) in MEANT:
                continue
            if included not in layer_of:
                faults.append(f"{name} includes {included}, which is in no layer")
            elif layer_of[included] > layer:
                faults.append(f"{name} (layer {layer}) includes {included} "
                              f"(layer {layer_of[included]}, above it)")
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"check_layers: {len(layer_of)} files in {len(set(layer_of.values()))} layers, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
