"""Sheet searches on the realistic mix against plain Python and a C++ scan.

- ``Sheet.find_cells_by_regex`` against the best plain-Python loop (a
  compiled ``re`` pattern with IGNORECASE over a dict's values) and against a
  C++ program that runs PCRE2 with JIT over the same value texts
  (bench/cpp/pcre2_scan.cpp, built on first use into build/bench/);
- the worker pool: the same searches in fresh interpreters with
  ``VORKA_NUM_THREADS=1`` and with the default number of workers;
- ``Sheet.find_cells_by_str`` against the plain-Python equivalent;
- a list search right after a new cell (the sorted order is rebuilt) against
  the same search on the unchanged sheet (the order is reused);
- the same searches on a sheet built after another sheet of the same size
  was freed (its records reuse freed memory, in whatever order it was freed)
  against the first sheet built in this module;
- ``vorka.readable.find_cells_by_regex`` over a list of dicts, and over the
  same cells handed back as ``ReadableCell`` objects, against a plain-Python
  loop over the dicts.
"""

from __future__ import annotations

import itertools
import json
import os
import pathlib
import re
import subprocess

import _vorka
import mix
from common import BENCH_DIR, CHILD_PRELUDE, Case, Pair, Probe, Row, run_child

import vorka.readable as readable

PATTERN = "итого|total"
NEEDLE = "Итого"

CPP_SOURCE = BENCH_DIR / "cpp" / "pcre2_scan.cpp"
CPP_BINARY = BENCH_DIR.parent / "build" / "bench" / "pcre2_scan"


def cpp_binary() -> pathlib.Path:
    """The C++ reference scan, compiled when missing or older than its source."""
    if not CPP_BINARY.exists() or CPP_BINARY.stat().st_mtime < CPP_SOURCE.stat().st_mtime:
        CPP_BINARY.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["g++", "-O2", "-std=c++20", "-o", str(CPP_BINARY), str(CPP_SOURCE), "-lpcre2-8", "-pthread"],
            check=True,
        )
    return CPP_BINARY


def write_texts(sheet, cells, n: int) -> pathlib.Path:
    """The value texts the sheet's searches test, one per line, in (row,
    column) order, as the C++ reference reads them."""
    path = BENCH_DIR.parent / "build" / "bench" / f"texts-{n}.txt"
    path.parent.mkdir(parents=True, exist_ok=True)
    get = sheet.get_value_cell
    text = "\n".join(get(r, c) for r, c, _ in sorted(cells))  # no mix text holds a line break
    path.write_text(text + "\n", encoding="utf-8")
    return path


def cpp_scan(texts: pathlib.Path, pattern: str = PATTERN, needle: str = NEEDLE, repeats: int = 3) -> dict:
    done = subprocess.run(
        [str(cpp_binary()), str(texts), pattern, needle, str(repeats)], capture_output=True, text=True, check=True
    )
    return json.loads(done.stdout)


# Builds the sheet in a fresh interpreter and times its searches there; the
# number of workers comes from the environment the parent gives it.
SHEET_CHILD = (
    CHILD_PRELUDE
    + """
import mix, _vorka
m = mix.cells(N)
sheet = _vorka.Book().add_sheet("mix")
mix.fill_sheet(sheet, m)
del m
n = N
sheet.find_cells_by_regex(P)  # the sorted order, and the pool's first start
gc.disable()
out = {
    "regex": timed(lambda: sheet.find_cells_by_regex(P), 5) / n,
    "str": timed(lambda: sheet.find_cells_by_str(S), 5) / n,
}
print(json.dumps(out))
"""
)


def sheet_child(n: int, threads: int | None) -> dict:
    env = {"VORKA_NUM_THREADS": str(threads)} if threads else None
    code = f"N = {n!r}\nP = {PATTERN!r}\nS = {NEEDLE!r}\n" + SHEET_CHILD
    return run_child(code, env=env)


def pool_probe(n: int, texts: pathlib.Path) -> Probe:
    def sample(i: int) -> dict[str, float]:
        order = [1, None] if i % 2 == 0 else [None, 1]
        got = {t: sheet_child(n, t) for t in order}
        c = cpp_scan(texts)
        return {
            "v1_regex": got[1]["regex"],
            "vd_regex": got[None]["regex"],
            "v1_str": got[1]["str"],
            "vd_str": got[None]["str"],
            "c1_regex": c["regex_1"],
            "c2_regex": c["regex_2"],
            "c1_eq": c["equal_1"],
            "c2_eq": c["equal_2"],
        }

    workers = os.cpu_count() or 1
    default = f"{workers} workers (default)"
    return Probe(
        sample,
        [
            Pair(f"Sheet.find_cells_by_regex, {default}", "vd_regex", "VORKA_NUM_THREADS=1", "v1_regex", "ns/cell"),
            Pair(
                f"Sheet.find_cells_by_regex, {default}",
                "vd_regex",
                "C++ PCRE2 JIT scan, 2 threads",
                "c2_regex",
                "ns/cell",
                "Sheet.find_cells_by_regex",
                "a bare C++ PCRE2 scan",
            ),
            Pair(
                "Sheet.find_cells_by_regex, VORKA_NUM_THREADS=1",
                "v1_regex",
                "C++ PCRE2 JIT scan, 1 thread",
                "c1_regex",
                "ns/cell",
            ),
            Pair(f"Sheet.find_cells_by_str, {default}", "vd_str", "VORKA_NUM_THREADS=1", "v1_str", "ns/cell"),
            Pair(
                f"Sheet.find_cells_by_str, {default}", "vd_str", "C++ trimmed equality, 2 threads", "c2_eq", "ns/cell"
            ),
            Pair(
                "Sheet.find_cells_by_str, VORKA_NUM_THREADS=1",
                "v1_str",
                "C++ trimmed equality, 1 thread",
                "c1_eq",
                "ns/cell",
            ),
        ],
        max_repeats=5,
    )


def rows(quick: bool = False) -> list:
    n = 200_000 if quick else mix.CELLS
    n_dicts = 20_000 if quick else 100_000
    cells = mix.cells(n)
    sheet = _vorka.Book().add_sheet("mix")
    mix.fill_sheet(sheet, cells)
    # A second sheet with the same cells, built after a third was freed.
    dropped = _vorka.Book().add_sheet("mix")
    mix.fill_sheet(dropped, cells)
    del dropped
    reused = _vorka.Book().add_sheet("mix")
    mix.fill_sheet(reused, cells)
    d = mix.plain_dict(cells)
    texts = write_texts(sheet, cells, n)
    cpp_binary()

    dicts = mix.dict_cells(cells[:n_dicts])
    slotted = [mix.SlottedCell(**d) for d in dicts]
    as_readable = readable.find_cells_by_regex("", dicts)  # every cell, as ReadableCell
    assert len(as_readable) == n_dicts

    rx = re.compile(PATTERN, re.IGNORECASE)
    ns = {
        "find": sheet.find_cells_by_regex,
        "find_str": sheet.find_cells_by_str,
        "find_reused": reused.find_cells_by_regex,
        "find_str_reused": reused.find_cells_by_str,
        "cell": sheet.cell,
        "fresh": itertools.count(n // mix.WIDTH + 2),
        "items": d.items,
        "search": rx.search,
        "P": PATTERN,
        "S": NEEDLE,
        "rfind": readable.find_cells_by_regex,
        "dicts": dicts,
        "slotted": slotted,
        "rrows": readable.find_cells_range_rows,
        "rcells": as_readable,
    }
    # The plain-Python answers match ours in size (the dict holds the raw
    # texts, so only numbers could differ, and none matches these).
    assert len(sheet.find_cells_by_regex(PATTERN)) == sum(1 for v in d.values() if v is not None and rx.search(v))
    assert len(sheet.find_cells_by_str(NEEDLE)) == sum(1 for v in d.values() if v is not None and v.strip() == NEEDLE)

    py_regex = "[k for k, v in items() if v is not None and search(v)]"
    py_str = "[k for k, v in items() if v is not None and v.strip() == S]"
    py_dicts = "[c for c in dicts if (v := c['value']) is not None and search(str(v))]"
    py_slotted = "[c for c in slotted if (v := c.value) is not None and search(str(v))]"
    big = n
    return [
        Row(
            Case(f"Sheet.find_cells_by_regex, {big:,} cells", "find(P)", namespace=ns, per=big),
            Case("re.search over dict values, IGNORECASE", py_regex, namespace=ns, per=big),
            number=1,
            headline=f"Sheet.find_cells_by_regex, {big:,} cells",
            versus="re.search loop over a dict",
        ),
        Row(
            Case(f"Sheet.find_cells_by_str, {big:,} cells", "find_str(S)", namespace=ns, per=big),
            Case("v.strip() == needle over dict values", py_str, namespace=ns, per=big),
            number=1,
            headline=f"Sheet.find_cells_by_str, {big:,} cells",
            versus="strip() == loop over a dict",
        ),
        Row(
            Case(
                "find_cells_by_regex after a new cell (sorts)", "cell(next(fresh), 60); find(P)", namespace=ns, per=big
            ),
            Case("find_cells_by_regex, unchanged sheet", "find(P)", namespace=ns, per=big),
            number=1,
        ),
        Row(
            Case("find_cells_by_regex, sheet built after one was freed", "find_reused(P)", namespace=ns, per=big),
            Case("find_cells_by_regex, first sheet built", "find(P)", namespace=ns, per=big),
            number=1,
        ),
        Row(
            Case("find_cells_by_str, sheet built after one was freed", "find_str_reused(S)", namespace=ns, per=big),
            Case("find_cells_by_str, first sheet built", "find_str(S)", namespace=ns, per=big),
            number=1,
        ),
        Row(
            Case(f"readable.find_cells_by_regex, {n_dicts:,} dicts", "rfind(P, dicts)", namespace=ns, per=n_dicts),
            Case("re.search loop over the dicts", py_dicts, namespace=ns, per=n_dicts),
            number=1,
            headline=f"readable.find_cells_by_regex, {n_dicts:,} dicts",
            versus="re.search loop over the dicts",
        ),
        Row(
            Case(
                f"readable.find_cells_by_regex, {n_dicts:,} __slots__ objects",
                "rfind(P, slotted)",
                namespace=ns,
                per=n_dicts,
            ),
            Case("re.search loop over the objects", py_slotted, namespace=ns, per=n_dicts),
            number=1,
            headline=f"readable.find_cells_by_regex, {n_dicts:,} __slots__ objects",
            versus="re.search loop over the objects",
        ),
        Row(
            # The floor of any module-level search: reading the six fields of
            # every dict into a record, then a scan that only compares rows.
            Case(
                f"snapshot floor: find_cells_range_rows(0, 0, dicts), {n_dicts:,} dicts",
                "rrows(0, 0, dicts)",
                namespace=ns,
                per=n_dicts,
            ),
            Case("re.search loop over the dicts", py_dicts, namespace=ns, per=n_dicts),
            number=1,
            headline=f"floor: reading {n_dicts:,} dicts into records, no search",
            versus="re.search loop over the dicts",
        ),
        Row(
            Case(
                f"snapshot floor: find_cells_range_rows(0, 0, slotted), {n_dicts:,} __slots__ objects",
                "rrows(0, 0, slotted)",
                namespace=ns,
                per=n_dicts,
            ),
            Case("re.search loop over the objects", py_slotted, namespace=ns, per=n_dicts),
            number=1,
            headline=f"floor: reading {n_dicts:,} __slots__ objects into records, no search",
            versus="re.search loop over the objects",
        ),
        Row(
            Case(
                f"readable.find_cells_by_regex, {n_dicts:,} ReadableCells",
                "rfind(P, rcells)",
                namespace=ns,
                per=n_dicts,
            ),
            Case("re.search loop over the dicts", py_dicts, namespace=ns, per=n_dicts),
            number=1,
        ),
        pool_probe(n, texts),
    ]
