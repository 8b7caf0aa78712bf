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
it does not know of would fail only when it is first called. Reads 32- and 64-bit ELF of either
byte order; the file is written to OUT and IN is left as it was.
"""

import argparse
import os
import struct
import sys
import tempfile

SHT_DYNSYM = 11
SHT_GNU_VERNEED = 0x6FFFFFFE
SHT_GNU_VERSYM = 0x6FFFFFFF
VER_FLG_WEAK = 0x2
VERSYM_HIDDEN = 0x8000


def fail(message):
    print(f"weaken_version_need: {message}", file=sys.stderr)
    sys.exit(1)


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            fail("not an ELF file")
        elf_class, byte_order = data[4], data[5]
        if elf_class not in (1, 2) or byte_order not in (1, 2):
            fail(f"unknown ELF class {elf_class} or byte order {byte_order}")
        self.data = data
        self.is64 = elf_class == 2
        self.order = "<" if byte_order == 1 else ">"
        if self.is64:
            shoff, = self.unpack("Q", 0x28)
            shentsize, shnum, shstrndx = self.unpack("HHH", 0x3A)
        else:
            shoff, = self.unpack("I", 0x20)
            shentsize, shnum, shstrndx = self.unpack("HHH", 0x2E)
        if shoff == 0 or shnum == 0:
            fail("the file has no section headers")
        self.sections = [self.section_header(shoff + i * shentsize) for i in range(shnum)]

    def unpack(self, fmt, offset):
        return struct.unpack_from(self.order + fmt, self.data, offset)

    def section_header(self, offset):
        if self.is64:
            _, sh_type, _, _, sh_offset, sh_size, sh_link, sh_info, _, sh_entsize = self.unpack(
                "IIQQQQIIQQ", offset)
        else:
            _, sh_type, _, _, sh_offset, sh_size, sh_link, sh_info, _, sh_entsize = self.unpack(
                "IIIIIIIIII", offset)
        return {"type": sh_type, "offset": sh_offset, "size": sh_size, "link": sh_link,
                "info": sh_info, "entsize": sh_entsize}

    def only_section(self, sh_type, what):
        found = [s for s in self.sections if s["type"] == sh_type]
        if len(found) != 1:
            fail(f"expected one {what} section, found {len(found)}")
        return found[0]

    def string(self, table, index):
        start = table["offset"] + index
        end = self.data.index(b"\0", start, table["offset"] + table["size"])
        return self.data[start:end].decode("ascii", "replace")


def weaken(data, file_name, version, allowed):
    """Sets VER_FLG_WEAK on the need for version of file_name in data (a bytearray); returns
    the symbols tied to it."""
    elf = Elf(data)
    verneed = elf.only_section(SHT_GNU_VERNEED, ".gnu.version_r")
    strings = elf.sections[verneed["link"]]
    index = None
    offset = verneed["offset"]
    for _ in range(verneed["info"]):  # sh_info: the number of Verneed entries
        _, vn_cnt, vn_file, vn_aux, vn_next = elf.unpack("HHIII", offset)
        aux = offset + vn_aux
        for _ in range(vn_cnt):
            _, vna_flags, vna_other, vna_name, vna_next = elf.unpack("IHHII", aux)
            if (elf.string(strings, vn_file) == file_name
                    and elf.string(strings, vna_name) == version):
                struct.pack_into(elf.order + "H", data, aux + 4, vna_flags | VER_FLG_WEAK)
                index = vna_other
            if vna_next == 0:
                break
            aux += vna_next
        if vn_next == 0:
            break
        offset += vn_next
    if index is None:
        fail(f"the file does not need {version} of {file_name}")

    dynsym = elf.only_section(SHT_DYNSYM, ".dynsym")
    versym = elf.only_section(SHT_GNU_VERSYM, ".gnu.version")
    names = elf.sections[dynsym["link"]]
    count = dynsym["size"] // dynsym["entsize"]
    tied = []
    for i in range(count):
        ndx, = elf.unpack("H", versym["offset"] + 2 * i)
        if ndx & ~VERSYM_HIDDEN != index:
            continue
        entry = dynsym["offset"] + i * dynsym["entsize"]
        st_name, = elf.unpack("I", entry)
        # st_shndx: after st_name, st_info and st_other (64-bit) or st_value and st_size (32-bit)
        st_shndx, = elf.unpack("H", entry + (6 if elf.is64 else 14))
        name = elf.string(names, st_name)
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
    allowed = [s for s in args.symbols.split(",") if s]
    with open(args.input, "rb") as source:
        data = bytearray(source.read())
    tied = weaken(data, args.file, args.version, allowed)
    directory = os.path.dirname(os.path.abspath(args.output))
    with tempfile.NamedTemporaryFile(dir=directory, delete=False) as out:
        out.write(data)
    os.chmod(out.name, os.stat(args.input).st_mode & 0o777)
    os.replace(out.name, args.output)
    print(f"weaken_version_need: {args.output}: {args.version} of {args.file} marked weak; it "
          f"covers {', '.join(sorted(tied)) or 'no symbol'}", file=sys.stderr)


if __name__ == "__main__":
    main()
