"""Searches on the worker pool and across Python threads: one worker and many
workers agree on large inputs, concurrent searches stay correct, and the
interpreter lock is released by the readable searches and kept by Sheet
searches."""

import bisect
import json
import os
import subprocess
import sys
import threading
import time
from array import array

import _vorka
import pytest
from _vorka import readable
from conftest import ALL_ROWS, SANITIZE, cell_src, sheet_src

# ------------------------------------------------ one worker against many

# Builds a large input, runs every search and prints the results as JSON. The
# script checks a few results against plain Python itself; the test compares
# the whole output of a one-worker run with that of a default-sized pool.
SCRIPT = r"""
import hashlib, json, random, re, sys
import _vorka
from _vorka import readable as R

N = int(sys.argv[1])
rng = random.Random(4242)
# Rows and columns are scattered, not in list order: the list is no sheet.
entries = [[i * 7919 % (N // 8) + 1, i * 31 % 39 + 1, "v%d" % (i * 2654435761 % 1000)] for i in range(N)]
for i in rng.sample(range(N), 25):
    entries[i][2] = "Needle"
for i in rng.sample(range(N), 10):
    entries[i][2] = " needle\t"
for i in rng.sample(range(N), 200):
    entries[i][2] = ""
entries[N - 1][2] = "last one"
entries[N // 3][2] = "Begin"
entries[N // 3 + N // 10][2] = "End"
entries[2 * N // 3][2] = "Begin"
entries[N // 4][:2] = [7, 7]
entries[N // 2][:2] = [7, 7]
dicts = [{"row": r, "column": c, "value": v, "formula": None, "data_type": "s", "style_id": str(i)}
         for i, (r, c, v) in enumerate(entries)]
cells = R.find_cells_range_rows(0, 2**32 - 1, dicts)
assert len(cells) == N

def digest(items):
    items = list(items)
    return [len(items), items[:3], hashlib.sha1(json.dumps(items).encode()).hexdigest()]

def pos(res):
    if res is None:
        return None
    if isinstance(res, list):
        return digest(int(c.style) for c in res)
    return int(res.style)

def cells_of(res):
    if res is None:
        return None
    if isinstance(res, list):
        return digest((c.row, c.column, c.value) for c in res)
    return [res.row, res.column, res.value]

out = {}
# The caller's list, in list order.
L = {
    "str_first": R.find_cell_by_str("Needle", cells),
    "str_all": R.find_cells_by_str("Needle", cells),
    "str_dicts": R.find_cells_by_str("needle", dicts),
    "str_last": R.find_cell_by_str("last one", cells),
    "str_none": R.find_cell_by_str("absent", cells),
    "re_first": R.find_cell_by_regex("^need", cells),
    "re_all": R.find_cells_by_regex("le\\s*$", cells),
    "re_every_first": R.find_cell_by_regex("", cells),
    "re_every": R.find_cells_by_regex("", cells),
    "re_late": R.find_cell_by_regex("^last", cells),
    "coords": R.find_cell_by_coords(7, 7, cells),
    "letter": R.find_cell_by_letter("G7", cells),
    "range_cols": R.find_cells_range_cols(5, 9, cells),
    "range_rows": R.find_cells_range_rows(100, 2000, cells),
    "multi": R.find_cells_multi_regex("^begin$", "^end$", cells),
    "between": R.find_cells_between_regex("^begin$", "^end$", cells),
    "for_cols": R.find_cells_for_cols_by_regex("^v1", 3000, cells),
    "for_rows": R.find_cells_for_rows_by_regex("7$", 12, cells),
}
out.update({"list." + k: pos(v) for k, v in L.items()})
out["list.value"] = R.find_value_by_coords(7, 7, cells)
out["list.values_col_rows"] = digest(R.find_values_by_col_rows(3, list(range(1, 5000, 7)), cells))
out["list.values_row_cols"] = digest(R.find_values_by_row_cols(9, [1, 5, 9, 33], cells))

trim = lambda v: v.strip(" \t")
assert out["list.str_all"] == digest(i for i, s in enumerate(entries) if s[2] == "Needle")
assert out["list.str_dicts"] == digest(i for i, s in enumerate(entries) if trim(s[2]) == "needle")
assert out["list.str_last"] == N - 1 and out["list.str_none"] is None
assert out["list.re_every_first"] == 0 and out["list.re_every"] == digest(range(N))
assert out["list.coords"] == N // 4
assert out["list.range_rows"] == digest(i for i, s in enumerate(entries) if 100 <= s[0] <= 2000)
assert out["list.values_col_rows"] == digest(s[2] for s in entries if s[1] == 3 and s[0] in range(1, 5000, 7))

# A sheet and a snapshot of the same grid, filled in shuffled order.
S = max(N // 4, 20000)  # enough cells for the sheet scans to be split too
grid = [(i // 40 + 1, i % 40 + 1, entries[i][2]) for i in range(S)]
order = list(range(S))
rng.shuffle(order)
sheet = _vorka.Book().add_sheet("grid")
for i in order:
    sheet.cell(*grid[i])
snap = R.Finder([{"name": "grid", "sheet_state": "visible", "merge_cells": None,
                  "cells": [{"row": grid[i][0], "column": grid[i][1], "value": grid[i][2], "formula": None,
                             "data_type": "s", "style_id": None} for i in order]}]).sheets[0]
for name, sh in (("sheet", sheet), ("snap", snap)):
    found = sh.find_cell_by_str("Needle")
    out[name + ".str_first"] = found is not None and found.value == "Needle"
    found = sh.find_cell_by_regex("^need")
    out[name + ".re_first"] = found is not None and found.value.lower().startswith("need")
    out[name + ".re_every_first"] = sh.find_cell_by_regex("") is not None
    out[name + ".letter"] = cells_of(sh.find_cell_by_letter("C5"))
    out[name + ".value"] = sh.find_value_by_coords(5, 3)
    for key, res in {
        "str_all": sh.find_cells_by_str("Needle"),
        "re_all": sh.find_cells_by_regex("le\\s*$"),
        "re_every": sh.find_cells_by_regex(""),
        "range_cols": sh.find_cells_range_cols(5, 9),
        "range_rows": sh.find_cells_range_rows(100, 2000),
        "multi": sh.find_cells_multi_regex("^begin$", "^end$"),
        "between": sh.find_cells_between_regex("^begin$", "^end$"),
        "for_cols": sh.find_cells_for_cols_by_regex("^v1", 3000),
        "for_rows": sh.find_cells_for_rows_by_regex("7$", 12),
        "range_box": sh.get_cells_by_range(10, 2000, 3, 30),
    }.items():
        out[name + "." + key] = cells_of(res)
    assert out[name + ".str_all"] == digest(sorted(g for g in grid if g[2] == "Needle"))
    assert out[name + ".re_every"] == digest(sorted(grid))
out["snap.coords"] = cells_of(snap.find_cell_by_coords(5, 3))
out["snap.values_col_rows"] = sorted(snap.find_values_by_col_rows(3, list(range(1, 3000, 7))))
out["snap.values_row_cols"] = sorted(snap.find_values_by_row_cols(9, [1, 5, 9, 33]))

# Many sheets: the name searches run on the pool too.
K = 20000
names = ["s%d" % (i % 97) for i in range(K)]
names[K - 5000] = names[K - 100] = "target"
finder = R.Finder([{"name": n, "sheet_state": str(i), "merge_cells": None, "cells": []}
                   for i, n in enumerate(names)])
at = lambda sh: None if sh is None else int(sh.sheet_state)
out["finder.name"] = at(finder.find_sheet_by_name("target"))
out["finder.name_first"] = at(finder.find_sheet_by_name("s5"))
out["finder.regex"] = at(finder.find_sheet_by_regex("^tar"))
out["finder.regex_every"] = at(finder.find_sheet_by_regex(""))
out["finder.with"] = digest(at(s) for s in finder.get_sheets_with_names(["target", "s96", "target"]))
out["finder.without"] = digest(at(s) for s in finder.get_sheets_without_names(["s1", "s2"]))
assert out["finder.name"] == out["finder.regex"] == K - 5000
assert out["finder.regex_every"] == 0
assert out["finder.with"] == digest(i for i, n in enumerate(names) if n in ("target", "s96"))

json.dump(out, sys.stdout, sort_keys=True)
"""


def start_script(size, threads):
    env = dict(os.environ)
    env.pop("VORKA_NUM_THREADS", None)
    if threads is not None:
        env["VORKA_NUM_THREADS"] = threads
    prelude = f"import sys\nsys.path[:] = {sys.path!r}\n"
    return subprocess.Popen(
        [sys.executable, "-c", prelude + SCRIPT, str(size)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def test_one_worker_and_the_default_pool_give_identical_results():
    size = 40_000 if SANITIZE else 150_000
    runs = {threads: start_script(size, threads) for threads in ("1", None)}
    results = {}
    for threads, proc in runs.items():
        stdout, stderr = proc.communicate(timeout=600)
        assert proc.returncode == 0, stderr
        results[threads] = json.loads(stdout)
    one, default = results["1"], results[None]
    assert one.keys() == default.keys()
    assert {k: v for k, v in one.items() if v != default[k]} == {}
    # The outputs are not trivially empty.
    assert one["list.str_first"] is not None and one["list.multi"][0] == 3
    assert one["sheet.str_all"] == one["snap.str_all"]


# ------------------------------------------------- many Python threads at once


def test_module_searches_from_many_threads_at_once():
    size = 20_000 if SANITIZE else 50_000
    entries = [(i % 997 + 1, i % 31 + 1, f"v{i % 113}") for i in range(size)]
    entries[size - 3] = (5, 5, "marker")
    cells = readable.find_cells_range_rows(
        *ALL_ROWS, [cell_src(r, c, v, style_id=str(i)) for i, (r, c, v) in enumerate(entries)]
    )

    def positions(res):
        return None if res is None else [int(c.style) for c in res] if isinstance(res, list) else int(res.style)

    searches = {
        "re_all": lambda: positions(readable.find_cells_by_regex("^v1[0-2]$", cells)),
        "re_first": lambda: positions(readable.find_cell_by_regex("mark", cells)),
        "str_all": lambda: positions(readable.find_cells_by_str("v7", cells)),
        "str_first": lambda: positions(readable.find_cell_by_str("v112", cells)),
        "rows": lambda: positions(readable.find_cells_range_rows(10, 20, cells)),
        "values": lambda: readable.find_values_by_col_rows(3, [3, 4, 5, 500], cells),
        "between": lambda: positions(readable.find_cells_between_regex("^v3$", "^v5$", cells)),
        "letter": lambda: positions(readable.find_cell_by_letter("E5", cells)),
    }
    expected = {
        "re_all": [i for i, s in enumerate(entries) if s[2] in ("v10", "v11", "v12")],
        "re_first": size - 3,
        "str_all": [i for i, s in enumerate(entries) if s[2] == "v7"],
        "str_first": 112,
        "rows": [i for i, s in enumerate(entries) if 10 <= s[0] <= 20],
        "values": [s[2] for s in entries if s[1] == 3 and s[0] in (3, 4, 5, 500)],
        "between": [i for i, s in enumerate(entries) if entries[3][0] <= s[0] <= entries[5][0]],
        "letter": next(i for i, s in enumerate(entries) if s[:2] == (5, 5)),
    }
    assert {k: f() for k, f in searches.items()} == expected

    threads_count, rounds = 4, 2 if SANITIZE else 3
    barrier = threading.Barrier(threads_count)
    failures = []

    def worker(offset):
        barrier.wait()
        names = list(searches)
        for r in range(rounds):
            for k in names[offset:] + names[:offset]:
                got = searches[k]()
                if got != expected[k]:
                    failures.append((offset, r, k))

    threads = [threading.Thread(target=worker, args=(i * 2,)) for i in range(threads_count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --------------------------------------------------------- the interpreter lock

# Each text makes the pattern backtrack until the engine's step limit, so every
# cell costs about the same bounded time and none of them matches.
SLOW_TEXT = "a" * 30 + "b"
SLOW_PATTERN = "(a+)+$"


def slow_sources(n):
    return [cell_src(i + 1, 1, SLOW_TEXT) for i in range(n)]


@pytest.fixture(scope="module")
def slow_count():
    """Cells needed for a search of a few tenths of a second on this machine."""
    probe = readable.find_cells_range_rows(*ALL_ROWS, slow_sources(10))
    started = time.perf_counter()
    readable.find_cells_by_regex(SLOW_PATTERN, probe)
    per_cell = max((time.perf_counter() - started) / 10, 1e-5)
    return max(10, min(4000, int(0.3 / per_cell)))


def spinning_beside(call):
    """Runs `call` while a pure-Python thread stamps the time in a loop;
    returns call's result, when it started and ended, and the stamps."""
    stamps = array("d")
    stop = threading.Event()
    running = threading.Event()

    def spin():
        running.set()
        while not stop.is_set():
            stamps.append(time.perf_counter())

    spinner = threading.Thread(target=spin)
    spinner.start()
    running.wait()
    try:
        started = time.perf_counter()
        result = call()
        ended = time.perf_counter()
    finally:
        stop.set()
        spinner.join()
    return result, started, ended, stamps


def python_progress_during(call):
    """Steps a pure-Python thread takes in the middle half of `call`'s run."""
    result, started, ended, stamps = spinning_beside(call)
    quarter = (ended - started) / 4
    inside = bisect.bisect_left(stamps, ended - quarter) - bisect.bisect_right(stamps, started + quarter)
    return result, inside / (2 * quarter)


def test_readable_searches_release_the_interpreter_lock_and_sheet_searches_keep_it(slow_count):
    sources = slow_sources(slow_count)
    cells = readable.find_cells_range_rows(*ALL_ROWS, sources)
    snapshot = readable.Finder([sheet_src("S", "", cells=sources)]).sheets[0]
    sheet = _vorka.Book().add_sheet("S")
    for s in sources:
        sheet.cell(s["row"], s["column"], s["value"])

    result, module_rate = python_progress_during(lambda: readable.find_cells_by_regex(SLOW_PATTERN, cells))
    assert result == []
    result, snapshot_rate = python_progress_during(lambda: snapshot.find_cells_by_regex(SLOW_PATTERN))
    assert result == []
    result, sheet_rate = python_progress_during(lambda: sheet.find_cells_by_regex(SLOW_PATTERN))
    assert result == []

    assert module_rate > 0 and snapshot_rate > 0
    assert sheet_rate * 20 <= min(module_rate, snapshot_rate), (module_rate, snapshot_rate, sheet_rate)


LARGE = 200_000


def _fill(sheet):
    cell = sheet.cell
    for i in range(LARGE):
        cell(i // 50 + 1, i % 50 + 1, f"label number {i % 997}")


def _only_holder(kind):
    """The only holder of LARGE cells: a Book, a Sheet that outlived its
    book, a Service, or a Finder."""
    if kind == "service":
        holder = _vorka.Service(None)
        _fill(holder._add_sheet("S"))
        return holder
    if kind == "finder":
        sources = [cell_src(i // 50 + 1, i % 50 + 1, f"label number {i % 997}") for i in range(LARGE)]
        return readable.Finder([sheet_src("S", "", cells=sources)])
    book = _vorka.Book()
    _fill(book.add_sheet("S"))
    return book if kind == "book" else book.sheets[0]


def longest_python_pause_during(call):
    """The longest stretch of `call`'s run in which a pure-Python thread took
    no step, as a fraction of the run."""
    # Threads trade the lock every 0.1 ms: a thread that holds it for longer
    # is one that does not let go.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        _, started, ended, stamps = spinning_beside(call)
    finally:
        sys.setswitchinterval(interval)
    inside = [started] + [t for t in stamps if started < t < ended] + [ended]
    return max(b - a for a, b in zip(inside, inside[1:])) / (ended - started)


@pytest.mark.parametrize("kind", ["book", "sheet", "service", "finder"])
def test_freeing_a_large_record_lets_other_threads_run(kind):
    holder = [_only_holder(kind)]
    pause = longest_python_pause_during(holder.clear)
    assert holder == []
    assert pause < 0.5, f"freeing {LARGE} cells kept the interpreter lock for {pause:.0%} of the time"


def test_readable_sheet_searches_overlap_across_threads(slow_count):
    slow = readable.Finder([sheet_src("slow", "", cells=slow_sources(slow_count))]).sheets[0]
    quick_sources = [cell_src(r, c, f"{r}:{c}") for r in range(1, 41) for c in range(1, 6)]
    quick = readable.Finder([sheet_src("quick", "", cells=quick_sources[::-1])]).sheets[0]

    long_call = {}
    entering = threading.Event()

    def long_search():
        entering.set()
        long_call["result"] = slow.find_cells_by_regex(SLOW_PATTERN)
        long_call["ended"] = time.perf_counter()

    background = threading.Thread(target=long_search)
    background.start()
    entering.wait()
    time.sleep(0.05)
    # These run, and finish, while the long search is still going on.
    quick_results = [
        [(c.row, c.column) for c in quick.find_cells_by_regex("^1?7:")],
        [(c.row, c.column) for c in slow.find_cells_range_rows(3, 4)],
        quick.find_cell_by_str("2:3").value,
        sorted(quick.find_values_by_col_rows(2, [1, 2])),
    ]
    quick_ended = time.perf_counter()
    background.join()

    assert long_call["result"] == []
    assert quick_ended < long_call["ended"], "a ReadableSheet search kept the interpreter lock"
    assert quick_results == [
        [(7, c) for c in range(1, 6)] + [(17, c) for c in range(1, 6)],
        [(3, 1), (4, 1)],
        "2:3",
        ["1:2", "2:2"],
    ]


def test_readable_sheet_searches_from_many_threads_are_correct():
    size = 20_000 if SANITIZE else 40_000
    sources = [cell_src(i // 50 + 1, i % 50 + 1, f"t{i % 89}") for i in range(size)]
    sheets = readable.create_finder(
        [sheet_src("A", "", cells=sources), sheet_src("B", "", cells=sources[::-1][: size // 2])]
    ).sheets

    def run(sheet):
        return (
            [(c.row, c.column) for c in sheet.find_cells_by_str("t5")],
            [(c.row, c.column) for c in sheet.find_cells_by_regex("^t8[0-3]$")],
            len(sheet.get_cells_by_range(start_col=10, end_col=12)),
            sorted(sheet.find_values_by_row_cols(3, [1, 2, 50])),
        )

    def reference(cells):
        keys = sorted((s["row"], s["column"], s["value"]) for s in cells)
        return (
            [(r, c) for r, c, v in keys if v == "t5"],
            [(r, c) for r, c, v in keys if v in ("t80", "t81", "t82", "t83")],
            sum(1 for r, c, v in keys if 10 <= c <= 12),
            sorted(v for r, c, v in keys if r == 3 and c in (1, 2, 50)),
        )

    expected = [reference(sources), reference(sources[::-1][: size // 2])]
    failures = []
    barrier = threading.Barrier(4)

    def worker(i):
        barrier.wait()
        for r in range(2):
            k = (i + r) % 2
            if run(sheets[k]) != expected[k]:
                failures.append((i, r))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
