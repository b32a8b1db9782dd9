#!/usr/bin/env python3
"""Reads a quarantine record and its content without the program's code.

    quarantine_reader.py FOLDER GUID OUT

Parses FOLDER/GUID.data with struct (the record layout), takes the single
Deflate entry of FOLDER/GUID.quar with zipfile, unscrambles it with the pad
(the MD5 of the key text as 32 upper-case hex digits; byte i of each 32-byte
block XORed with pad character i, byte 0 kept) and writes the bytes to OUT.
Prints the record's category, value and detection name. A file record's
entry is named by the file's own name, byte for byte (bytes that are not
UTF-8 travel in the record as the lone surrogates U+DC80..U+DCFF, and in the
entry as themselves, without the UTF-8 mark); names are printed as bytes."""
import hashlib
import struct
import sys
import zipfile

KEY_TEXT = b"KvSw-Quarantine-Scrambler-2026"


def text(data, at):
    (count,) = struct.unpack_from("<i", data, at)
    if count < 0 or count % 2 or at + 4 + count > len(data):
        raise ValueError("bad text length %d at %d" % (count, at))
    return data[at + 4 : at + 4 + count].decode("utf-16-le", "surrogatepass"), at + 4 + count


def main(folder, guid, out):
    record = open("%s/%s.data" % (folder, guid), "rb").read()
    d1, d2, d3 = struct.unpack_from("<IHH", record, 0)
    rest = record[8:16].hex().upper()
    assert "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, rest[:4], rest[4:]) == guid, "the record names another ID"
    category = record[16]
    (when,) = struct.unpack_from("<d", record, 17)
    value, at = text(record, 25)
    vendor, at = text(record, at)
    at += 16  # DetectID
    threat_category = record[at]
    pad = hashlib.md5(KEY_TEXT).hexdigest().upper().encode()
    with zipfile.ZipFile("%s/%s.quar" % (folder, guid)) as z:
        (entry,) = z.infolist()
        assert entry.compress_type == zipfile.ZIP_DEFLATED, "not Deflate"
        data = bytearray(z.read(entry))
    # The entry's name as its bytes: zipfile decodes a name marked as UTF-8
    # as UTF-8, any other as code page 437.
    entry_name = entry.filename.encode("utf-8" if entry.flag_bits & 0x800 else "cp437")
    path = value.encode("utf-8", "surrogateescape")
    if category == 190:
        windows = path[1:2] == b":" or path.startswith(b"\\\\")
        own_name = path.replace(b"\\", b"/").rsplit(b"/", 1)[-1] if windows else path.rsplit(b"/", 1)[-1]
        assert entry_name == own_name, "the entry %r is not named %r" % (entry_name, own_name)
    for i in range(len(data)):
        k = i % 32
        if k:
            data[i] ^= pad[k - 1]
    open(out, "wb").write(data)
    line = b"%d %d %s %s %s %.3f\n" % (category, threat_category, entry_name, path, vendor.encode("utf-8"), when)
    sys.stdout.buffer.write(line)


if __name__ == "__main__":
    main(*sys.argv[1:])
