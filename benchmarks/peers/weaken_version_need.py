#!/usr/bin/python3
"""Copies a shared object, marking one of its symbol version needs weak.

    weaken_version_need.py IN OUT --file libc.so.6 --version GLIBC_2.38 \
        --symbols __isoc23_strtol,__isoc23_strtoul,__isoc23_sscanf

An object linked against a newer C library records in .gnu.version_r that it needs, say,
GLIBC_2.38 of libc.so.6, and the dynamic loader refuses to load it where libc has no such
version. With VER_FLG_WEAK set on that entry the loader accepts the object and resolves each
symbol tied to the version like any other: from a preloaded library that defines it, for
instance. Nothing else in the file changes, so every other version need is still checked.

Refuses (exit 1) when the version need is not there, or when a symbol other than --symbols is
tied to it: the caller must provide every symbol that the weakened version covers, and a symbol
it does not know of would fail only when it is first called. Reads 64-bit little-endian ELF (the
prebuilt modules of x86-64 and arm64); OUT is written, IN is left as it was.
"""

import argparse
import os
import struct
import sys

SHT_DYNSYM, SHT_GNU_VERNEED, SHT_GNU_VERSYM = 11, 0x6FFFFFFE, 0x6FFFFFFF
VER_FLG_WEAK, VERSYM_HIDDEN = 0x2, 0x8000


def fail(message):
    sys.exit(f"weaken_version_need: {message}")


def weaken(data, file_name, version, allowed):
    """Sets VER_FLG_WEAK on the need for version of file_name in data (a bytearray); returns
    the symbols tied to it."""
    if data[:6] != b"\x7fELF\x02\x01":
        fail("not a 64-bit little-endian ELF file")
    unpack = lambda fmt, offset: struct.unpack_from("<" + fmt, data, offset)
    shoff, = unpack("Q", 0x28)
    shentsize, shnum = unpack("HH", 0x3A)
    # Section headers as {type, offset, size, link, info, entsize}.
    sections = [dict(zip(("type", "offset", "size", "link", "info", "entsize"),
                         (lambda h: (h[1], h[4], h[5], h[6], h[7], h[9]))(
                             unpack("IIQQQQIIQQ", shoff + i * shentsize))))
                for i in range(shnum)]

    def only(sh_type, what):
        found = [s for s in sections if s["type"] == sh_type]
        if len(found) != 1:
            fail(f"expected one {what} section, found {len(found)}")
        return found[0]

    def string(table, index):
        start = table["offset"] + index
        return data[start:data.index(b"\0", start)].decode("ascii", "replace")

    verneed = only(SHT_GNU_VERNEED, ".gnu.version_r")
    strings = sections[verneed["link"]]
    index, offset = None, verneed["offset"]
    for _ in range(verneed["info"]):  # sh_info: the number of Verneed entries
        _, vn_cnt, vn_file, vn_aux, vn_next = unpack("HHIII", offset)
        aux = offset + vn_aux
        for _ in range(vn_cnt):
            _, vna_flags, vna_other, vna_name, vna_next = unpack("IHHII", aux)
            if string(strings, vn_file) == file_name and string(strings, vna_name) == version:
                struct.pack_into("<H", data, aux + 4, vna_flags | VER_FLG_WEAK)
                index = vna_other
            aux += vna_next
        offset += vn_next
    if index is None:
        fail(f"the file does not need {version} of {file_name}")

    dynsym, versym = only(SHT_DYNSYM, ".dynsym"), only(SHT_GNU_VERSYM, ".gnu.version")
    tied = []
    for i in range(dynsym["size"] // dynsym["entsize"]):
        if unpack("H", versym["offset"] + 2 * i)[0] & ~VERSYM_HIDDEN != index:
            continue
        st_name, _, _, st_shndx = unpack("IBBH", dynsym["offset"] + i * dynsym["entsize"])
        name = string(sections[dynsym["link"]], st_name)
        if st_shndx != 0:
            fail(f"{name} is defined in the file with version {version}; only references to "
                 f"another object's version can be weakened")
        tied.append(name)
    unknown = sorted(set(tied) - set(allowed))
    if unknown:
        fail(f"{version} of {file_name} also covers {', '.join(unknown)}, which --symbols does "
             f"not name; whatever provides the others must provide these too")
    return tied


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--file", required=True, help="the needed object, e.g. libc.so.6")
    parser.add_argument("--version", required=True, help="the version to weaken, e.g. GLIBC_2.38")
    parser.add_argument("--symbols", required=True,
                        help="comma-separated symbols the version may cover, all of which the "
                             "caller provides in some other way")
    args = parser.parse_args()
    with open(args.input, "rb") as source:
        data = bytearray(source.read())
    tied = weaken(data, args.file, args.version, [s for s in args.symbols.split(",") if s])
    with open(args.output + ".tmp", "wb") as out:
        out.write(data)
    os.chmod(args.output + ".tmp", os.stat(args.input).st_mode & 0o777)
    os.replace(args.output + ".tmp", args.output)
    print(f"weaken_version_need: {args.output}: {args.version} of {args.file} marked weak; it "
          f"covers {', '.join(sorted(tied)) or 'no symbol'}", file=sys.stderr)


if __name__ == "__main__":
    main()
