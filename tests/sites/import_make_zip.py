#!/usr/bin/env python3
"""Writes a ZIP archive for the import tests, including entries no careful
archiver would write.

Usage: import_make_zip.py OUT.zip LAYOUT.json

LAYOUT is a list of entries, in archive order:
  {"name": str,            # taken as is: "..", leading "/", "\\" all kept
   "data": str,            # content (default "")
   "zeros": int,           # content of that many zero bytes instead
   "deflate": bool,        # compressed instead of stored
   "symlink": bool,        # a unix symbolic link whose target is data
   "declare": int,         # uncompressed size written in both headers instead
   "encrypted": bool}      # marked as encrypted in both headers
"""
import json
import struct
import sys
import warnings
import zipfile


def central_offsets(raw):
    """Offsets of the central directory headers, in archive order."""
    end = raw.rindex(b"PK\x05\x06")
    count, _, start = struct.unpack_from("<HII", raw, end + 10)
    offsets = []
    at = start
    for _ in range(count):
        assert raw[at:at + 4] == b"PK\x01\x02"
        offsets.append(at)
        n, m, k = struct.unpack_from("<HHH", raw, at + 28)
        at += 46 + n + m + k
    return offsets


def main():
    out, layout_path = sys.argv[1], sys.argv[2]
    with open(layout_path) as f:
        layout = json.load(f)
    warnings.simplefilter("ignore")  # repeated names are wanted here
    with zipfile.ZipFile(out, "w") as z:
        for e in layout:
            info = zipfile.ZipInfo(e["name"])
            info.compress_type = zipfile.ZIP_DEFLATED if e.get("deflate") else zipfile.ZIP_STORED
            if e.get("symlink"):
                info.external_attr = 0o120777 << 16
            else:
                info.external_attr = 0o100644 << 16
            data = bytes(e["zeros"]) if "zeros" in e else e.get("data", "").encode()
            z.writestr(info, data)
        infos = z.infolist()

    raw = bytearray(open(out, "rb").read())
    for e, info, central in zip(layout, infos, central_offsets(raw)):
        local = info.header_offset
        if "declare" in e:
            struct.pack_into("<I", raw, local + 22, e["declare"])
            struct.pack_into("<I", raw, central + 24, e["declare"])
        if e.get("encrypted"):
            for at in (local + 6, central + 8):
                (flags,) = struct.unpack_from("<H", raw, at)
                struct.pack_into("<H", raw, at, flags | 1)
    with open(out, "wb") as f:
        f.write(raw)


if __name__ == "__main__":
    main()
