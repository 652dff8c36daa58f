"""Eight Python threads working on shared data at once, with every result
checked the moment it comes back.

Shared between the threads:
- a list of 20,000 ReadableCell objects searched by the module functions
  (the interpreter lock is released and the scans run on the worker pool);
- the ReadableSheet snapshots of a Finder, searched the same way;
- two books, whose sheets are written, copied, cut by delete_rows, searched
  and exported. Each book has a Python model kept beside it: cell records
  are modelled as shared objects, so that a copy sharing its source's
  records, and delete_rows rewriting the coordinates of a shared record,
  are followed exactly. A thread holds the book's lock from an operation
  until its result is checked against the model.

Invariants checked after every operation: a search result equals what a
Python scan of the same cells gives; sheet contents equal the model; every
exported document parses and holds every cell with its value; nothing is
raised except the documented errors of deliberately bad patterns and
letters. All threads must finish within a deadline (no deadlock).

CI runs a small configuration; VORKA_STRESS_FULL=1 (`make stress`) runs at
least 100,000 operations in total.
"""

import json
import os
import random
import re
import threading
import time
import traceback

import _vorka
import pytest
from _vorka import readable
from conftest import SANITIZE, cell_src, sheet_src

FULL = bool(os.environ.get("VORKA_STRESS_FULL"))
THREADS = 8
OPS_PER_THREAD = 12_500 if FULL else (60 if SANITIZE else 300)
DEADLINE_SECONDS = 3600 if FULL else 300
LIST_CELLS = 20_000  # above the size from which scans use the worker pool

# Texts written into book cells, chosen so that each reads back unchanged
# as its own text form; json_value gives what the document holds for each.
VALUES = ["alpha", "Beta", "Total", "total", "42", "7", "true", "", "x y", "-3"]


def json_value(text):
    if text == "":
        return None
    if text == "true":
        return True
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    return text


# ---- the shared read-only data and the answers expected from it -----------

LIST_QUERIES = [
    ("find_cells_by_regex", ("^total",), lambda cs: [c for c in cs if re.search("^total", c[2], re.I)]),
    ("find_cells_by_regex", ("7$",), lambda cs: [c for c in cs if c[2].endswith("7")]),
    ("find_cells_by_str", ("Total 12",), lambda cs: [c for c in cs if c[2] == "Total 12"]),
    ("find_cells_range_rows", (100, 180), lambda cs: [c for c in cs if 100 <= c[0] <= 180]),
    ("find_cells_for_rows_by_regex", ("x", 2), lambda cs: [c for c in cs if c[1] <= 2 and "x" in c[2].lower()]),
    ("find_cells_between_regex", ("^marker$", "^end$"), None),  # computed below
]
FIRST_QUERIES = [
    ("find_cell_by_str", ("item 19999",), lambda cs: [c for c in cs if c[2] == "item 19999"][:1]),
    (
        "find_cell_by_regex",
        ("^total 3\\d\\d$",),
        lambda cs: [c for c in cs if re.search("^total 3\\d\\d$", c[2], re.I)][:1],
    ),
    ("find_cell_by_coords", (250, 3), lambda cs: [c for c in cs if c[:2] == (250, 3)][:1]),
]


def list_sources():
    rng = random.Random(1)
    out = []
    for i in range(LIST_CELLS):
        row, col = 1 + i // 4, 1 + i % 4
        kind = rng.random()
        if i == 8000:
            value = "marker"
        elif i == 12000:
            value = "end"
        elif kind < 0.1:
            value = f"Total {i % 500}"
        elif kind < 0.2:
            value = f"x{i}"
        else:
            value = f"item {i}"
        out.append(cell_src(row, col, value))
    return out


def sheet_sources():
    return [
        sheet_src(f"S{k}", merge_cells=[], cells=[cell_src(1 + i // 5, 1 + i % 5, f"v{k}-{i % 97}") for i in range(n)])
        for k, n in enumerate((30_000, 3_000, 300))
    ]


class Shared:
    def __init__(self):
        sources = list_sources()
        self.cells = readable.find_cells_range_rows(0, 2**32 - 1, sources)
        plain = [(s["row"], s["column"], s["value"]) for s in sources]
        self.list_expected = {}
        for name, args, scan in LIST_QUERIES:
            if scan is None:  # rows between the first start and end markers
                start = next(c[0] for c in plain if c[2] == "marker")
                end = next(c[0] for c in plain if c[2] == "end")
                expected = [c for c in plain if start <= c[0] <= end]
            else:
                expected = scan(plain)
            self.list_expected[(name, args)] = expected
        for name, args, scan in FIRST_QUERIES:
            self.list_expected[(name, args)] = scan(plain)
        self.finder = readable.Finder(sheet_sources())
        self.rsheets = self.finder.sheets
        self.rsheet_plain = [sorted((c.row, c.column, c.value) for c in rs.cells) for rs in self.rsheets]


# ---- books with their models ----------------------------------------------


class Rec:
    """A modelled cell record; shared between sheets exactly as the native one is."""

    __slots__ = ("row", "col", "value")

    def __init__(self, row, col, value):
        self.row, self.col, self.value = row, col, value


class ModelledBook:
    MAX_SHEETS = 8

    def __init__(self, name):
        self.lock = threading.Lock()
        self.book = _vorka.Book()
        self.sheets = []  # (Sheet, {(row, col): Rec})
        for k in range(2):
            sheet = self.book.add_sheet(f"{name}{k}")
            model = {}
            for r in range(1, 21):
                for c in range(1, 4):
                    value = VALUES[(r * 3 + c + k) % len(VALUES)]
                    sheet.cell(r, c, value)
                    model[(r, c)] = Rec(r, c, value)
            self.sheets.append((sheet, model))

    @staticmethod
    def expected_cells(model):
        return [(rec.row, rec.col, rec.value) for _, rec in sorted(model.items())]


def check_sheet(sheet, model):
    got = [(c.row, c.column, c.value) for c in sheet.cells]
    assert got == ModelledBook.expected_cells(model)


def op_write(rng, mb):
    sheet, model = rng.choice(mb.sheets)
    r, c, value = rng.randint(1, 30), rng.randint(1, 4), rng.choice(VALUES)
    sheet.cell(r, c, value)
    if (r, c) in model:
        model[(r, c)].value = value
    else:
        model[(r, c)] = Rec(r, c, value)
    assert sheet.get_value_cell(r, c) == value


def op_copy(rng, mb):
    if len(mb.sheets) >= ModelledBook.MAX_SHEETS:
        return op_delete(rng, mb)
    source, model = rng.choice(mb.sheets)
    copy = mb.book.copy_sheet(source)
    assert copy.name == f"Sheet {len(mb.sheets) + 1}"
    mb.sheets.append((copy, dict(model)))
    check_sheet(copy, model)


def op_delete(rng, mb):
    sheet, model = rng.choice(mb.sheets)
    idx, amount = rng.randint(1, 25), rng.randint(0, 3)
    sheet.delete_rows(idx, amount)
    if amount:
        rebuilt = {}
        for (r, c), rec in model.items():
            if idx <= r < idx + amount:
                continue
            if r > idx:
                rec.row = r - amount
                rebuilt[(r - amount, c)] = rec
            else:
                rebuilt[(r, c)] = rec
        model.clear()
        model.update(rebuilt)
    check_sheet(sheet, model)


def op_sheet_search(rng, mb):
    sheet, model = rng.choice(mb.sheets)
    ordered = [rec for _, rec in sorted(model.items())]
    value = rng.choice(VALUES)
    got = [(c.row, c.column) for c in sheet.find_cells_by_str(value)]
    assert got == [(rec.row, rec.col) for rec in ordered if rec.value == value]
    got = [(c.row, c.column, c.value) for c in sheet.find_cells_by_regex("^(beta|total)$")]
    assert got == [(rec.row, rec.col, rec.value) for rec in ordered if rec.value.lower() in ("beta", "total")]
    one = sheet.find_cell_by_str(value)
    assert (one is None) == all(rec.value != value for rec in ordered)
    assert one is None or one.value == value
    lo = rng.randint(1, 20)
    got = [(c.row, c.column) for c in sheet.find_cells_range_rows(lo, lo + 5)]
    assert got == [(rec.row, rec.col) for rec in ordered if lo <= rec.row <= lo + 5]


def op_export(rng, mb):
    doc = json.loads(mb.book.to_json())
    assert len(doc["sheets"]) == len(mb.sheets)
    for sheet_doc, (sheet, model) in zip(doc["sheets"], mb.sheets):
        assert sheet_doc["name"] == sheet.name
        got = [(c["row"], c["column"], c["value"]) for c in sheet_doc["cells"]]
        assert got == [(r, c, json_value(v)) for r, c, v in ModelledBook.expected_cells(model)]


BOOK_OPS = [(op_write, 5), (op_copy, 1), (op_delete, 2), (op_sheet_search, 3), (op_export, 2)]


# ---- operations on the shared read-only data ---------------------------------


def triples(cells):
    return [(c.row, c.column, c.value) for c in cells]


def op_module_search(rng, shared):
    name, args, _ = rng.choice(LIST_QUERIES + FIRST_QUERIES)
    result = getattr(readable, name)(*args, shared.cells)
    if not isinstance(result, list):
        result = [] if result is None else [result]
    assert triples(result) == shared.list_expected[(name, args)]


def op_module_values(rng, shared):
    rows = [rng.randint(1, LIST_CELLS // 4) for _ in range(3)]
    got = readable.find_values_by_col_rows(2, rows, shared.cells)
    assert got == [c.value for c in shared.cells[1::4] if c.row in rows]


def op_readable_sheet(rng, shared):
    k = rng.randrange(len(shared.rsheets))
    rs, plain = shared.rsheets[k], shared.rsheet_plain[k]
    text = f"v{k}-{rng.randrange(97)}"
    assert triples(rs.find_cells_by_str(text)) == [c for c in plain if c[2] == text]
    assert triples(rs.find_cells_by_regex(f"^{text}$")) == [c for c in plain if c[2] == text]
    lo = rng.randint(1, 50)
    assert triples(rs.get_cells_by_range(start_row=lo, end_row=lo + 3, start_col=2, end_col=4)) == [
        c for c in plain if lo <= c[0] <= lo + 3 and 2 <= c[1] <= 4
    ]
    one = rs.find_cell_by_str(text)
    assert (one is None) == (not any(c[2] == text for c in plain))
    assert one is None or one.value == text


def op_documented_errors(rng, shared):
    target = rng.choice([shared.rsheets[2], readable])
    with pytest.raises(RuntimeError, match="^Parsing error at position "):
        if target is readable:
            readable.find_cells_by_regex("(unclosed", shared.cells)
        else:
            target.find_cells_by_regex("(unclosed")
    with pytest.raises(ValueError):
        readable.find_cell_by_letter("A", shared.cells)


def op_create_finder(rng, shared):
    finder = readable.create_finder([sheet_src("N", "s", cells=[cell_src(1, 1, "a"), cell_src(2, 2, "b")])])
    assert [(c.row, c.column, c.value) for c in finder.sheets[0].cells] == [(1, 1, "a"), (2, 2, "b")]


READ_OPS = [
    (op_module_search, 4),
    (op_module_values, 1),
    (op_readable_sheet, 3),
    (op_documented_errors, 1),
    (op_create_finder, 1),
]


def run(shared, books, index, counts, failures, stop):
    rng = random.Random(1000 + index)
    ops = [(f, w, True) for f, w in BOOK_OPS] + [(f, w, False) for f, w in READ_OPS]
    weights = [w for _, w, _ in ops]
    done = 0
    try:
        for _ in range(OPS_PER_THREAD):
            if stop.is_set():
                break
            op, _, on_book = rng.choices(ops, weights)[0]
            if on_book:
                mb = rng.choice(books)
                with mb.lock:
                    op(rng, mb)
            else:
                op(rng, shared)
            done += 1
    except BaseException:
        failures.append(f"thread {index}, operation {done}:\n{traceback.format_exc()}")
        stop.set()
    counts[index] = done


def test_threads_share_searches_writes_and_exports():
    shared = Shared()
    books = [ModelledBook("A"), ModelledBook("B")]
    counts = [0] * THREADS
    failures = []
    stop = threading.Event()
    threads = [
        threading.Thread(target=run, args=(shared, books, i, counts, failures, stop), daemon=True)
        for i in range(THREADS)
    ]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, DEADLINE_SECONDS - (time.monotonic() - started)))
    hung = [t.name for t in threads if t.is_alive()]
    stop.set()
    assert not hung, f"threads still running after {DEADLINE_SECONDS} s (deadlock?): {hung}"
    assert not failures, failures[0]
    assert sum(counts) == THREADS * OPS_PER_THREAD
    # Every book still matches its model and exports completely.
    for mb in books:
        for sheet, model in mb.sheets:
            check_sheet(sheet, model)
        op_export(random.Random(0), mb)
    if FULL:
        print(f"\n{sum(counts)} operations by {THREADS} threads in {time.monotonic() - started:.1f} s")
