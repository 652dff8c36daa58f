"""Building and reading the workbook model on the realistic mix.

Memory and build time are taken in a fresh interpreter per subject and per
repeat, so that every subject builds on memory the process has never used
(first build against first build): the resident-size growth divided by the
cells (the map, the records and the allocator's slack all included), the
minor page faults per cell (getrusage ``ru_minflt``), and the build time per
cell. The collector stays enabled during the builds, as in any program.

Subjects: ``sheet.cell(r, c, v)``, openpyxl's ``ws.cell(row=r, column=c,
value=v)`` and the plain dict ``d[(r, c)] = v``; an empty cell passes ``None``
(for vorka and openpyxl the same as leaving the value out).

Timed in this process: ``sheet.cells`` per cell against building one tuple
per entry (``list(d.items())``), and ``cell()`` on existing cells (1,000
random coordinates per call) against the call floor and a plain dict.
"""

from __future__ import annotations

import operator
import random

import _vorka
import mix
from common import CHILD_PRELUDE, Case, Pair, Probe, Row, run_child

BUILD_CHILD = (
    CHILD_PRELUDE
    + """
import mix
m = mix.cells(N)
if SUBJECT == "vorka":
    import _vorka
    sheet = _vorka.Book().add_sheet("mix")
    def build():
        cell = sheet.cell
        for r, c, v in m:
            cell(r, c, v)
elif SUBJECT == "openpyxl":
    import openpyxl
    ws = openpyxl.Workbook().active
    def build():
        cell = ws.cell
        for r, c, v in m:
            cell(row=r, column=c, value=v)
else:
    d = {}
    def build():
        for r, c, v in m:
            d[(r, c)] = v
gc.collect()
rss0, flt0, t0 = rss(), minflt(), time.perf_counter_ns()
build()
t1 = time.perf_counter_ns()
flt1, rss1 = minflt(), rss()
n = len(m)
print(json.dumps({"ns": (t1 - t0) / n, "bytes": (rss1 - rss0) / n, "faults": (flt1 - flt0) / n}))
"""
)

SUBJECTS = ("vorka", "openpyxl", "dict")


def build_child(subject: str, n: int) -> dict:
    return run_child(f"N = {n!r}\nSUBJECT = {subject!r}\n" + BUILD_CHILD)


def build_probe(n: int) -> Probe:
    mix.cells(n)  # generated once here, so that the children only load it

    def sample(i: int) -> dict[str, float]:
        # Rotate the order so that no subject always runs first.
        order = SUBJECTS[i % 3 :] + SUBJECTS[: i % 3]
        out: dict[str, float] = {}
        for subject in order:
            got = build_child(subject, n)
            out.update({f"{subject}_{k}": v for k, v in got.items()})
        return out

    cells = f"{n:,} cells"
    v = "sheet.cell(r, c, v)"
    o = "openpyxl ws.cell(row=, column=, value=)"
    d = "dict d[(r, c)] = v"
    return Probe(
        sample,
        [
            Pair(
                f"build {v}, {cells}", "vorka_ns", o, "openpyxl_ns", "ns/cell", f"Build a sheet of {cells}", "openpyxl"
            ),
            Pair(
                f"build {v}, {cells}", "vorka_ns", d, "dict_ns", "ns/cell", f"Build a sheet of {cells}", "a Python dict"
            ),
            Pair(
                f"memory {v}, RSS growth",
                "vorka_bytes",
                o,
                "openpyxl_bytes",
                "B/cell",
                f"Memory for {cells}",
                "openpyxl",
            ),
            Pair(
                f"memory {v}, RSS growth",
                "vorka_bytes",
                d,
                "dict_bytes",
                "B/cell",
                f"Memory for {cells}",
                "a Python dict",
            ),
            Pair(f"page faults {v}", "vorka_faults", o, "openpyxl_faults", "faults/cell"),
            Pair(f"page faults {v}", "vorka_faults", d, "dict_faults", "faults/cell"),
        ],
        max_repeats=5,
    )


def rows(quick: bool = False) -> list:
    n = 200_000 if quick else mix.CELLS
    cells = mix.cells(n)
    sheet = _vorka.Book().add_sheet("mix")
    mix.fill_sheet(sheet, cells)
    d = mix.plain_dict(cells)
    rng = random.Random(7)
    picked = rng.sample(cells, 1000)
    ns = {
        "sheet": sheet,
        "d": d,
        "cell": sheet.cell,
        "get": {}.get,
        "setitem": operator.setitem,
        "e": {},
        "keys": [(r, c) for r, c, _ in picked],
        "triples": picked,
    }
    k = len(picked)
    return [
        build_probe(n),
        Row(
            Case(f"sheet.cells, {n:,} cells", "sheet.cells", namespace=ns, per=n),
            Case("list(d.items()), a new tuple per cell", "list(d.items())", namespace=ns, per=n),
            number=1,
        ),
        Row(
            Case("cell(r, c) on an existing cell", "for r, c in keys: cell(r, c)", namespace=ns, per=k),
            Case("call floor: {}.get(r, c)", "for r, c in keys: get(r, c)", namespace=ns, per=k),
            number=200,
            unit="ns/call",
        ),
        Row(
            Case("cell(r, c) on an existing cell", "for r, c in keys: cell(r, c)", namespace=ns, per=k),
            Case("plain dict d[r, c]", "for r, c in keys: d[r, c]", namespace=ns, per=k),
            number=200,
            unit="ns/call",
        ),
        Row(
            Case("cell(r, c, v) on an existing cell", "for r, c, v in triples: cell(r, c, v)", namespace=ns, per=k),
            Case(
                "call floor: operator.setitem(e, r, v)", "for r, c, v in triples: setitem(e, r, v)", namespace=ns, per=k
            ),
            number=200,
            unit="ns/call",
        ),
    ]
