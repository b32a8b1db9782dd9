#!/usr/bin/env python3
"""The layers, checked on the sources: every `#include "..."` against the
table of docs/ARCHITECTURE.md's "Layers" section.

All targets share one include root, so any target could include any header
whatever its link line says; this reads each project source and fails on an
include its folder's row does not allow. A row names a folder (with its
subfolders) and what it may include besides itself: folders (`x/`), single
headers (`x/y.h`), nothing (`—`) or `every folder`. A source in a folder
without a row, and a quoted include that names no project header, are
faults too, so a new folder or header root has to be placed in the table.

    include_layers_test.py SOURCE_DIR   check the tree; one line per fault, exit 1 on any
    include_layers_test.py --self-test  check the checker on small trees of its own
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|(.*)\|\s*$")
ANY = "every folder"


def read_table(doc_path):
    """The layer table: {folder: set of entries, or ANY}."""
    with open(doc_path, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Layers\b.*?(?=^## |\Z)", text, re.M | re.S)
    if not section:
        raise ValueError(f'{doc_path}: no "## Layers" section')
    table = {}
    for line in section.group(0).splitlines():
        m = ROW.match(line)
        if not m:
            continue
        folder, allowed = m.group(1), m.group(2).strip()
        if not folder.endswith("/"):
            raise ValueError(f"{doc_path}: the row `{folder}` is not a folder (it ends with /)")
        if allowed == ANY:
            table[folder] = ANY
        elif allowed in ("—", "-", ""):
            table[folder] = set()
        else:
            entries = re.findall(r"`([^`]+)`", allowed)
            if not entries:
                raise ValueError(f"{doc_path}: the row `{folder}` names nothing it may include: {allowed}")
            table[folder] = set(entries)
    if not table:
        raise ValueError(f"{doc_path}: the Layers section has no table of folders")
    return table


def row_of(path, table):
    """The row a project path belongs to: its longest folder prefix."""
    rows = [folder for folder in table if path.startswith(folder)]
    return max(rows, key=len) if rows else None


def sources(root):
    """The project's C and C++ sources, relative to root with "/"; build
    trees (a CMakeCache.txt, or a top-level build* folder) and hidden folders
    are not the project's."""
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = sorted(
            d for d in dirs
            if not d.startswith(".")
            and not (rel == "." and d.startswith("build"))
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))
        )
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, name)).replace(os.sep, "/")


def allowed(include, own_row, table):
    entries = table[own_row]
    if entries == ANY or include.startswith(own_row):
        return True
    return any(include.startswith(e) if e.endswith("/") else include == e for e in entries)


def check(root, table):
    faults = []
    for path in sources(root):
        own = row_of(path, table)
        if own is None:
            faults.append(f"{path}: its folder has no row in the layer table")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                include = m.group(1)
                if row_of(include, table) is None:
                    # A name relative to the including file's folder.
                    sibling = os.path.normpath(os.path.join(os.path.dirname(path), include)).replace(os.sep, "/")
                    if os.path.isfile(os.path.join(root, sibling)):
                        include = sibling
                    else:
                        faults.append(f'{path}:{number}: "{m.group(1)}" is no project header '
                                      '(outside headers are included with <>)')
                        continue
                if not allowed(include, own, table):
                    faults.append(f'{path}:{number}: {own} may not include "{include}"')
    return faults


def run(root):
    table = read_table(os.path.join(root, "docs", "ARCHITECTURE.md"))
    faults = check(root, table)
    for fault in faults:
        print(fault)
    count = sum(1 for _ in sources(root))
    print(f"{count} sources, {len(table)} folders in the table, {len(faults)} faults")
    return 1 if faults else 0


SELF_TEST_DOC = """# A project
## Layers
| Folder | May include, besides itself |
|---|---|
| `lib/` | — |
| `platform/` | `lib/` |
| `engine/db/` | `lib/`, `engine/api/core.h` |
| `engine/api/` | `lib/`, `engine/db/` |
| `scan/` | `lib/`, `platform/`, `engine/api/core.h` |
| `app/` | `lib/`, `scan/` |
| `app/core/` | `lib/` |
| `tests/` | every folder |
## Later
| `later/` | — |
"""

# (file, its text, the faults expected in it: (line, a text the fault holds);
# line 0 for a fault of the whole file)
SELF_TEST_CASES = [
    ("lib/a.h", '#include "lib/b.h"\n#include <vector>\n', []),
    ("lib/b.h", '// #include "scan/s.h" is a comment\n', []),
    ("lib/up.cpp", '#include "lib/a.h"\n  #  include "scan/s.h"\n', [(2, 'lib/ may not include "scan/s.h"')]),
    ("platform/offline/o.cpp", '#include "platform/windows/w.h"\n#include "lib/a.h"\n', []),
    ("platform/p.cpp", '#include "engine/db/d.h"\n', [(1, 'platform/ may not include "engine/db/d.h"')]),
    ("engine/db/d.h", '#include "engine/api/core.h"\n#include "engine/api/exports.h"\n',
     [(2, 'engine/db/ may not include "engine/api/exports.h"')]),
    ("engine/api/core.h", "", []),
    ("scan/s.h", '#include "engine/api/core.h"\n#include "engine/db/d.h"\n#include "later/l.h"\n',
     [(2, 'scan/ may not include "engine/db/d.h"'), (3, '"later/l.h" is no project header')]),
    ("scan/rel.cpp", '#include "s.h"\n#include "missing.h"\n', [(2, '"missing.h" is no project header')]),
    ("app/gui/g.cpp", '#include "scan/s.h"\n#include "app/core/c.h"\n', []),
    ("app/core/c.h", '#include "lib/a.h"\n#include "scan/s.h"\n#include "app/gui/g.h"\n',
     [(2, 'app/core/ may not include "scan/s.h"'), (3, 'app/core/ may not include "app/gui/g.h"')]),
    ("tests/unit/t.cpp", '#include "scan/s.h"\n#include "engine/api/exports.h"\n', []),
    ("newfolder/n.cpp", '#include "lib/a.h"\n', [(0, "no row in the layer table")]),
    ("build-x/gen.cpp", '#include "scan/s.h"\n', []),
    ("out/CMakeCache.txt", "", []),
    ("out/moc.cpp", '#include "scan/s.h"\n', []),
    ("lib/notes.txt", '#include "scan/s.h"\n', []),
]


def self_test():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w", encoding="utf-8") as f:
            f.write(SELF_TEST_DOC)
        for path, text, _ in SELF_TEST_CASES:
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        table = read_table(os.path.join(root, "docs", "ARCHITECTURE.md"))
        if "later/" in table:
            failures.append("a row after the Layers section was read")
        faults = check(root, table)
        for path, _, expected in SELF_TEST_CASES:
            got = [f for f in faults if f.startswith(path + ":")]
            matched = len(got) == len(expected) and all(
                any(g.startswith(f"{path}:{line}: " if line else f"{path}: ") and text in g for g in got)
                for line, text in expected)
            if not matched:
                failures.append(f"{path}: expected {expected}, got {got}")
        if len(faults) != sum(len(e) for _, _, e in SELF_TEST_CASES):
            failures.append(f"faults in files that should have none: {faults}")
        # A tree whose document has no layer table is an error, not a pass.
        with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w", encoding="utf-8") as f:
            f.write("# A project\n## Layers\nno table\n")
        try:
            read_table(os.path.join(root, "docs", "ARCHITECTURE.md"))
            failures.append("a Layers section without a table was read")
        except ValueError:
            pass
    for failure in failures:
        print(failure)
    print(f"{len(SELF_TEST_CASES)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        sys.exit(run(sys.argv[1]))
    except (OSError, ValueError) as e:
        sys.exit(f"include_layers: {e}")
