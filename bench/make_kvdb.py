#!/usr/bin/env python3
"""make_kvdb.py - turn the reference signature sets into a kvbtool source folder.

  make_kvdb.py OUT_SRC [--hdb FILE]... [--fp FILE]... [--mdb FILE]... [--ndb FILE]...
                      [--ssdeep FILE]... [--sizes-of DIR]

--hdb files (clamscan's MD5:Size:Name lines) become whole-file MD5 records of
the main archive ("md5"), --fp files become its white list ("whitelst"),
--mdb files (Size:MD5:Name) its section MD5s ("smd5"). --ndb files
(Name:Target:Offset:Hex) become the add-on's byte patterns ("mask"): offset
"*" is position "*", "EP+n" stays; the hex text with its "??" wildcards is the
same; each pattern's variant is its line number (names end in "!ep-<line>").
--ssdeep files (ssdeep's block:hash1:hash2,"name" lines) become
whole-file fuzzy signatures of the main archive ("fuzzy", threshold 100: an
identical hash). Every record gets a Trojan identifier of family 1: the
reference sets' names do not map onto detection identifiers, and the scan
cost does not depend on them. Build the archives with:
  kvbtool build OUT_SRC OUT_DB
"""
import argparse
import os


def convert(paths, out_path, to_line):
    """Writes to_line(n, text) for every record line of the files (n counts
    from 1); blank lines and comments ("#", ssdeep's header) are skipped."""
    n = 0
    with open(out_path, "w") as out:
        for path in paths:
            with open(path) as f:
                for line in f:
                    line = line.strip()
                    if not line or line.startswith("#") or line.startswith("ssdeep,"):
                        continue
                    n += 1
                    out.write(to_line(n, line) + "\n")
    return n


def md5_line(_n, line):  # MD5:Size:Name
    digest, size, _name = line.split(":", 2)
    return f"{digest} {size} 1200000000000001"


def mdb_line(_n, line):  # SectionSize:MD5:Name
    size, digest, _name = line.split(":", 2)
    return f"{digest} {size} 1200000000000001"


def ndb_line(n, line):  # Name:Target:Offset:Hex
    _name, _target, offset, hexsig = line.split(":", 3)
    # The variant is the line number, so a detection names its record.
    return f"1200{n % 65536:04X}:1:{offset}:{hexsig}"


def ssdeep_line(_n, line):  # block:hash1:hash2,"name"
    block, h1, h2 = line.split(",", 1)[0].split(":", 2)
    return f"0:{block}:{h1}:{h2}:100:120000010000000100000002"


def sizes_of(folder, out_path):
    """One record with a random digest for every file size under `folder`:
    every file then passes the size filter and is hashed, which measures the
    digest path itself."""
    import random
    rng = random.Random(26)
    sizes = set()
    for dp, _dns, fns in os.walk(folder):
        for fn in fns:
            sizes.add(os.path.getsize(os.path.join(dp, fn)))
    with open(out_path, "a") as out:
        for size in sorted(sizes):
            if size:
                out.write(f"{rng.getrandbits(128):032X} {size} 1200000000000001\n")
    return len(sizes)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--hdb", action="append", default=[])
    ap.add_argument("--fp", action="append", default=[])
    ap.add_argument("--mdb", action="append", default=[])
    ap.add_argument("--ndb", action="append", default=[])
    ap.add_argument("--ssdeep", action="append", default=[])
    ap.add_argument("--sizes-of")
    a = ap.parse_args()
    os.makedirs(os.path.join(a.out, "main"), exist_ok=True)
    os.makedirs(os.path.join(a.out, "addon"), exist_ok=True)
    if a.hdb:
        print("md5:", convert(a.hdb, os.path.join(a.out, "main", "md5.txt"), md5_line))
    if a.fp:
        print("whitelst:", convert(a.fp, os.path.join(a.out, "main", "whitelst.txt"), md5_line))
    if a.mdb:
        print("smd5:", convert(a.mdb, os.path.join(a.out, "main", "smd5.txt"), mdb_line))
    if a.ndb:
        print("mask:", convert(a.ndb, os.path.join(a.out, "addon", "mask"), ndb_line))
        with open(os.path.join(a.out, "addon", "info"), "w") as f:
            f.write("Kelvo Sweeper bench\n1.0\nbench\n")
    if a.ssdeep:
        print("fuzzy:", convert(a.ssdeep, os.path.join(a.out, "main", "fuzzy"), ssdeep_line))
    if a.sizes_of:
        print("sizes:", sizes_of(a.sizes_of, os.path.join(a.out, "main", "md5.txt")))
    with open(os.path.join(a.out, "main", "info"), "w") as f:
        f.write("Kelvo Sweeper bench\n1.0\nbench\n")


if __name__ == "__main__":
    main()
