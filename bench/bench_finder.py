"""Finder construction and ReadableSheet searches on the realistic mix.

- ``Finder(sheets)`` and ``create_finder(sheets)`` over 20 sheets of 50,000
  dict cells, per cell, against a plain-Python loop that only reads the four
  keys of every sheet and the six keys of every cell (the floor of reading
  the sources at all);
- ``ReadableSheet.find_cells_by_regex`` on a 1,000,000-cell snapshot against
  ``Sheet.find_cells_by_regex`` on the same cells and against the best
  plain-Python loop;
- in fresh interpreters, with ``VORKA_NUM_THREADS=1`` and with the default
  number of workers: the same search, the C++ PCRE2 scan of the same texts,
  and two Python threads searching two snapshots at once against one search
  alone.
"""

from __future__ import annotations

import os
import re

import _vorka
import mix
from bench_search import NEEDLE, PATTERN, cpp_scan, write_texts
from common import CHILD_PRELUDE, Case, Pair, Probe, Row, run_child

import vorka.readable as readable

SHEETS = 20
PER_SHEET = 50_000


def read_sources(sheets: list[dict]) -> None:
    """Reads what a snapshot reads, and nothing more."""
    for s in sheets:
        s["name"]
        s["sheet_state"]
        s["merge_cells"]
        for c in s["cells"]:
            c["row"]
            c["column"]
            c["value"]
            c["formula"]
            c["data_type"]
            c["style_id"]


# Two snapshots of the same cells; one search alone against two Python
# threads searching one snapshot each, interleaved.
READABLE_CHILD = (
    CHILD_PRELUDE
    + """
import threading
import mix
import vorka.readable as readable
src = mix.sheet_source("mix", mix.dict_cells(mix.cells(N)))
a, b = readable.Finder([src, src]).sheets
del src
gc.collect()
n = N
def one():
    a.find_cells_by_regex(P)
def two():
    ts = [threading.Thread(target=s.find_cells_by_regex, args=(P,)) for s in (a, b)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
one(); two()  # the sorted orders, and the pool's first start
gc.disable()
t_one, t_two = [], []
for i in range(5):
    for fn, out in ((one, t_one), (two, t_two)) if i % 2 == 0 else ((two, t_two), (one, t_one)):
        t = time.perf_counter_ns()
        fn()
        out.append(time.perf_counter_ns() - t)
print(json.dumps({"one": statistics.median(t_one) / n, "two": statistics.median(t_two) / n}))
"""
)


def readable_child(n: int, threads: int | None) -> dict:
    env = {"VORKA_NUM_THREADS": str(threads)} if threads else None
    return run_child(f"N = {n!r}\nP = {PATTERN!r}\n" + READABLE_CHILD, env=env)


def readable_probe(n: int, texts) -> Probe:
    def sample(i: int) -> dict[str, float]:
        order = [1, None] if i % 2 == 0 else [None, 1]
        got = {t: readable_child(n, t) for t in order}
        c = cpp_scan(texts, PATTERN, NEEDLE)
        return {
            "v1_one": got[1]["one"],
            "v1_two": got[1]["two"],
            "vd_one": got[None]["one"],
            "vd_two": got[None]["two"],
            "c1": c["regex_1"],
            "c2": c["regex_2"],
        }

    default = f"{os.cpu_count() or 1} workers (default)"
    rs = "ReadableSheet.find_cells_by_regex"
    two = "two threads, one snapshot each"
    return Probe(
        sample,
        [
            Pair(f"{rs}, {default}", "vd_one", "VORKA_NUM_THREADS=1", "v1_one", "ns/cell"),
            Pair(f"{rs}, {default}", "vd_one", "C++ PCRE2 JIT scan, 2 threads", "c2", "ns/cell"),
            Pair(f"{rs}, VORKA_NUM_THREADS=1", "v1_one", "C++ PCRE2 JIT scan, 1 thread", "c1", "ns/cell"),
            Pair(f"{two}, {default}", "vd_two", "one search alone", "vd_one", "ns/cell"),
            Pair(f"{two}, VORKA_NUM_THREADS=1", "v1_two", "one search alone", "v1_one", "ns/cell"),
        ],
        max_repeats=3,
    )


def rows(quick: bool = False) -> list:
    per_sheet = 10_000 if quick else PER_SHEET
    n = SHEETS * per_sheet
    cells = mix.cells(n)
    sources = [
        mix.sheet_source(f"Sheet {k + 1}", mix.dict_cells(cells[k * per_sheet : (k + 1) * per_sheet]))
        for k in range(SHEETS)
    ]
    # One snapshot of every cell, from the same dicts.
    everything = [c for s in sources for c in s["cells"]]
    snapshot = readable.Finder([mix.sheet_source("mix", everything)]).sheets[0]
    del everything
    sheet = _vorka.Book().add_sheet("mix")
    mix.fill_sheet(sheet, cells)
    d = mix.plain_dict(cells)
    texts = write_texts(sheet, cells, n)
    assert len(snapshot.find_cells_by_regex(PATTERN)) == len(sheet.find_cells_by_regex(PATTERN))

    rx = re.compile(PATTERN, re.IGNORECASE)
    ns = {
        "Finder": readable.Finder,
        "create_finder": readable.create_finder,
        "read_sources": read_sources,
        "sources": sources,
        "snapshot": snapshot,
        "sheet": sheet,
        "items": d.items,
        "search": rx.search,
        "P": PATTERN,
    }
    floor = "read the 4 + 6 keys in Python"
    py_regex = "[k for k, v in items() if v is not None and search(v)]"
    return [
        Row(
            Case(f"Finder(sheets), {SHEETS} x {per_sheet:,} dict cells", "Finder(sources)", namespace=ns, per=n),
            Case(floor, "read_sources(sources)", namespace=ns, per=n),
            number=1,
            headline=f"Finder over {SHEETS} x {per_sheet:,} dict cells",
            versus="reading the same keys in Python",
        ),
        Row(
            Case(f"create_finder(sheets), {SHEETS} x {per_sheet:,}", "create_finder(sources)", namespace=ns, per=n),
            Case(floor, "read_sources(sources)", namespace=ns, per=n),
            number=1,
        ),
        Row(
            Case(
                f"ReadableSheet.find_cells_by_regex, {n:,} cells",
                "snapshot.find_cells_by_regex(P)",
                namespace=ns,
                per=n,
            ),
            Case("Sheet.find_cells_by_regex, same cells", "sheet.find_cells_by_regex(P)", namespace=ns, per=n),
            number=1,
        ),
        Row(
            Case(
                f"ReadableSheet.find_cells_by_regex, {n:,} cells",
                "snapshot.find_cells_by_regex(P)",
                namespace=ns,
                per=n,
            ),
            Case("re.search over dict values, IGNORECASE", py_regex, namespace=ns, per=n),
            number=1,
        ),
        readable_probe(n, texts),
    ]
