#!/usr/bin/env python3
"""check-version.py VERSION FILE...: reads the VERSIONINFO resource of each
Windows DLL or program (parsing the PE file itself) and fails unless it holds
VERSION as file and product version, both in the fixed part and as texts, a
description, and the file's own name as original file name, with the file type
(DLL or application) its name says. Prints what it read."""
import os
import struct
import sys

RT_VERSION = 16
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VFT_APP, VFT_DLL = 1, 2


class PeError(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def resource_bytes(data):
    """The bytes of the first RT_VERSION resource, found through the PE's
    resource directory."""
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    coff = pe + 4
    sections, optional_size = u16(data, coff + 2), u16(data, coff + 16)
    optional = coff + 20
    magic = u16(data, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -1)
    if directories < optional:
        raise PeError("unknown optional header 0x%x" % magic)
    if u32(data, directories - 4) <= 2:
        raise PeError("no resource directory entry")
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if resource_rva == 0 or resource_size == 0:
        raise PeError("no resources")
    table = optional + optional_size
    spans = []
    for i in range(sections):
        s = table + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, s + 8)
        spans.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def at(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise PeError("address 0x%x is in no section" % rva)

    base = at(resource_rva)

    def entries(directory):
        named, numbered = u16(data, directory + 12), u16(data, directory + 14)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            yield name, target

    def first_below(target, what):
        if not target & 0x80000000:
            raise PeError("%s is not a directory" % what)
        for _, below in entries(base + (target & 0x7FFFFFFF)):
            return below
        raise PeError("empty %s directory" % what)

    for name, target in entries(base):
        if name == RT_VERSION:
            language = first_below(target, "version")
            leaf = first_below(language, "version name")
            if leaf & 0x80000000:
                raise PeError("version resource is a directory, not data")
            rva, size = struct.unpack_from("<II", data, base + leaf)
            start = at(rva)
            return data[start:start + size]
    raise PeError("no VERSIONINFO resource")


def parse_block(data, offset):
    """One block of the version resource: (key, value, children, next offset).
    A text block's value is its text; a binary block's value its bytes."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    if length < 6 or offset + length > len(data):
        raise PeError("bad block length %d at %d" % (length, offset))
    end = offset + length
    p = offset + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    if kind == 1:  # text: the length counts UTF-16 units, with the final zero
        raw = data[p:p + 2 * value_length]
        value = raw.decode("utf-16-le").split("\0", 1)[0]
        p += 2 * value_length
    else:
        value = data[p:p + value_length]
        p += value_length
    children = []
    p = (p + 3) & ~3
    while p < end:
        child = parse_block(data, p)
        children.append(child[:3])
        p = (child[3] + 3) & ~3
    return key, value, children, end


def read_version_info(path):
    with open(path, "rb") as f:
        data = f.read()
    key, fixed, children, _ = parse_block(resource_bytes(data), 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        raise PeError("resource is not a VS_VERSION_INFO with fixed file information")
    fields = struct.unpack_from("<13I", fixed)
    if fields[0] != VS_FIXEDFILEINFO_SIGNATURE:
        raise PeError("bad VS_FIXEDFILEINFO signature 0x%x" % fields[0])

    def four(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    info = {"fixed FileVersion": four(fields[2], fields[3]),
            "fixed ProductVersion": four(fields[4], fields[5]),
            "fixed FileType": fields[9]}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, strings in tables:
                for name, text, _ in strings:
                    info[name] = text
    return info


def check(path, version):
    problems = []
    try:
        info = read_version_info(path)
    except (PeError, struct.error, UnicodeDecodeError, OSError) as e:
        return ["cannot read the version resource: %s" % e], {}
    name = os.path.basename(path)
    four = version + ".0" * (3 - version.count("."))
    expected = {"fixed FileVersion": four, "fixed ProductVersion": four, "FileVersion": version,
                "ProductVersion": version, "OriginalFilename": name,
                "fixed FileType": VFT_DLL if name.lower().endswith(".dll") else VFT_APP}
    for field, want in expected.items():
        if info.get(field) != want:
            problems.append("%s is %r, not %r" % (field, info.get(field), want))
    if not info.get("FileDescription"):
        problems.append("no FileDescription")
    return problems, info


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    version, status = argv[1], 0
    for path in argv[2:]:
        problems, info = check(path, version)
        for field in sorted(info):
            print("%s: %s: %s" % (os.path.basename(path), field, info[field]))
        for p in problems:
            print("FAIL: %s: %s" % (path, p))
            status = 1
        if not problems:
            print("OK: %s carries version %s" % (path, version))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
