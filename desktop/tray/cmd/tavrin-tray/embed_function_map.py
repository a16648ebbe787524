#!/usr/bin/env python3
"""Adds the map of the program's functions to the built executable, so that a
crash report names the functions of the program's own frames even when the
shipped binary has no symbol table.

The map is a section that is never loaded (".tavrin_symbols"): the header
"TVRSYMS1", the number of entries and a spare word (32 bits each, little
endian as the target), then the entries sorted by address (link-time address
64 bits, size 32 bits, offset of the name 32 bits), then the names,
demangled and NUL-terminated.

usage: embed_function_map.py EXECUTABLE
"""
import os
import struct
import subprocess
import sys
import tempfile

SECTION = ".tavrin_symbols"
MAX_NAME = 255


def functions(binary):
    out = subprocess.run(
        ["nm", "--defined-only", "--demangle", "--print-size", "--numeric-sort", binary],
        check=True, capture_output=True, text=True, errors="replace").stdout
    seen = set()
    for line in out.splitlines():
        parts = line.split(" ", 3)
        if len(parts) != 4 or parts[2] not in ("t", "T", "w", "W"):
            continue
        address, size = int(parts[0], 16), int(parts[1], 16)
        if size == 0 or address in seen:
            continue
        seen.add(address)
        yield address, size, parts[3][:MAX_NAME]


def main():
    binary = sys.argv[1]
    entries, names, offsets = [], bytearray(), {}
    for address, size, name in functions(binary):
        if name not in offsets:
            offsets[name] = len(names)
            names += name.encode() + b"\0"
        entries.append((address, min(size, 0xFFFFFFFF), offsets[name]))
    blob = bytearray(b"TVRSYMS1" + struct.pack("<II", len(entries), 0))
    for address, size, name in entries:
        blob += struct.pack("<QII", address, size, name)
    blob += names
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(blob)
    try:
        subprocess.run(["objcopy", "--remove-section", SECTION, binary], check=True)
        subprocess.run(["objcopy", "--add-section", f"{SECTION}={f.name}",
                        "--set-section-flags", f"{SECTION}=readonly,contents", binary],
                       check=True)
    finally:
        os.unlink(f.name)


if __name__ == "__main__":
    main()
