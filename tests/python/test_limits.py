"""Bounded resources: the memory one pattern match may take, memory given
back after a large export or search, and the nesting depth of list values.

Each case runs in a fresh interpreter: its figures are then its own, and a
crash or a runaway allocation ends that process, not the suite. Memory
figures are skipped under the sanitizer build, whose allocator keeps freed
memory in quarantine and adds shadow memory of its own."""

import json
import subprocess
import sys
import textwrap

import pytest
from conftest import SANITIZE, cell_src

needs_plain_allocator = pytest.mark.skipif(SANITIZE, reason="the sanitizer's allocator holds freed memory back")

MiB = 1024 * 1024

PRELUDE = """
import gc, json, resource, sys, threading
import _vorka
from _vorka import readable

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
"""


def run_fresh(code, timeout=300):
    """Runs code in a fresh interpreter with this one's import path; returns
    the completed process."""
    prelude = f"import sys\nsys.path[:] = {sys.path!r}\n" + PRELUDE
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


def figures(code):
    done = run_fresh(code)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# ------------------------------------------------------------ pattern memory

# A text deep enough to exhaust the JIT stack every thread keeps, and a
# pattern whose every repetition is a backtracking point: the interpreter
# needs one frame per character, and a frame holds every capture group.
# Without a heap limit the first pattern took about 650 MB.
DEEP_TEXT = '"a" * 100_000 + "!"'  # an expression for the child


@needs_plain_allocator
@pytest.mark.parametrize("pattern", ["()" * 100 + "(?:a|b)*!", r"(?:a|\C)*!"], ids=["groups", "no-jit"])
def test_a_deep_match_stays_within_a_bounded_amount_of_memory(pattern):
    got = figures(f"""
        sheet = _vorka.Book().add_sheet("s")
        deep = {DEEP_TEXT}
        sheet.cell(1, 1, deep)
        sheet.cell(2, 1, "a!")
        before = peak_rss()
        found = [c.row for c in sheet.find_cells_by_regex({pattern!r})]
        listed = readable.find_cells_by_regex({pattern!r}, [{{"row": 1, "column": 1, "value": deep,
            "formula": None, "data_type": "s", "style_id": None}}])
        print(json.dumps({{"growth": peak_rss() - before, "found": found}}))
    """)
    assert got["growth"] < 64 * MiB
    # Whatever the deep text gives, the short one is still found.
    assert got["found"][-1] == 2


@pytest.mark.parametrize(
    "pattern, texts, expected",
    [
        (r"a\Cc", ["abc", "ac", "aЖc"], [0]),  # one code unit, not one character
        (r"^a\C\Cc$", ["aЖc", "abc"], [0]),
        (r"(?-i)\C+", ["x", ""], [0]),
    ],
)
def test_single_code_unit_escape_is_matched(pattern, texts, expected):
    from _vorka import readable

    cells = [cell_src(i + 1, 1, t) for i, t in enumerate(texts)]
    assert [c.row - 1 for c in readable.find_cells_by_regex(pattern, cells)] == expected


# --------------------------------------------------- memory kept after use

# Enough cells that a buffer proportional to the sheet (8 bytes per cell for
# a search sequence, about 60 bytes per cell for the document) stands far
# above the allowance.
BIG_SHEET = """
book = _vorka.Book()
sheet = book.add_sheet("big")
cell = sheet.cell
for r in range(1, 20_001):
    for c in range(1, 51):
        cell(r, c, f"text of cell {r}:{c}")
gc.collect()
"""


@needs_plain_allocator
def test_a_large_export_gives_its_buffer_back():
    got = figures(
        BIG_SHEET
        + """
sheet.find_cells_by_str("warm-up")  # the sheet's sorted sequence, which it keeps
base = rss()
document = book.to_json()
del document
print(json.dumps({"kept": rss() - base}))
"""
    )
    assert got["kept"] < 8 * MiB


@needs_plain_allocator
def test_store_order_searches_on_many_threads_keep_no_sequence_per_thread():
    # The threads stay alive while memory is read: what a thread kept would
    # only be freed when it ends.
    got = figures(
        BIG_SHEET
        + """
sheet.find_cell_by_str("warm-up")  # starts the worker pool
base = rss()
searched = threading.Barrier(5)
finish = threading.Event()
def search():
    try:
        sheet.find_cell_by_str("no such text")
        sheet.find_cell_by_regex("no such text")
    finally:
        searched.wait(timeout=120)
    finish.wait(timeout=120)
threads = [threading.Thread(target=search) for _ in range(4)]
for t in threads:
    t.start()
searched.wait(timeout=120)
gc.collect()
kept = rss() - base
finish.set()
for t in threads:
    t.join()
print(json.dumps({"kept": kept}))
"""
    )
    assert got["kept"] < 8 * MiB


# ------------------------------------------------------------ list nesting


NESTED_SOURCES = {
    "cell value": "readable.find_cells_by_regex('x', [dict(row=1, column=1, value=deep, formula=None, "
    "data_type='s', style_id=None)])",
    "cell formula": "readable.find_cells_by_regex('x', [dict(row=1, column=1, value=1, formula=deep, "
    "data_type='s', style_id=None)])",
    "merged ranges": "readable.Finder([dict(name='s', sheet_state='visible', merge_cells=[deep], cells=[])])",
}


@pytest.mark.parametrize("source", list(NESTED_SOURCES), ids=list(NESTED_SOURCES))
def test_deep_list_nesting_raises_recursion_error_whatever_the_interpreter_allows(source):
    done = run_fresh(
        f"""
        sys.setrecursionlimit(1_000_000)
        deep = []
        for _ in range(20_000):
            deep = [deep]
        try:
            {NESTED_SOURCES[source]}
        except RecursionError as e:
            print("RecursionError:", e)
    """,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("RecursionError: maximum recursion depth exceeded")


def test_nesting_within_the_cap_keeps_its_text_form():
    from _vorka import readable

    value = "x"
    for _ in range(100):
        value = [value]
    (cell,) = readable.find_cells_by_regex("x", [cell_src(1, 1, value)])
    assert cell.value == "[" * 100 + "x" + "]" * 100
