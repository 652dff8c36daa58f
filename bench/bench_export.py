"""The JSON document of a book holding the realistic mix.

``Book.to_json()`` against serialising the equivalent dict (taken from
``Book.to_dict()``) with orjson and with the standard library's compact
form, per cell. orjson returns bytes and the others a str, so its figure
leaves out the text object's decoding; a third row shows what that decoding
alone costs (``bytes.decode`` of the same document).

The document is tens of megabytes and fresh memory costs time on these
machines, so two probes look at page faults: the minor faults of one call of
each in this process (repeated calls), and the time and faults of the first
call in a fresh interpreter, which is what a report that exports once pays.
"""

from __future__ import annotations

import json
import resource

import _vorka
import mix
import orjson
from common import CHILD_PRELUDE, Case, Pair, Probe, Row, run_child

FIRST_CALL_CHILD = (
    CHILD_PRELUDE
    + """
import mix, _vorka
book = _vorka.Book()
mix.fill_sheet(book.add_sheet("mix"), mix.cells(N))
if SUBJECT == "orjson":
    import orjson
    d = book.to_dict()
    gc.collect()
    call = lambda: orjson.dumps(d)
elif SUBJECT == "floor":
    # The memory of the document's str alone: as many bytes of fresh memory,
    # advised as huge pages as to_json() advises its str, mapped in and
    # written on two threads as to_json() does (each half's pages mapped in
    # with one madvise call, then written; ctypes lets the interpreter lock
    # go).
    import ctypes, mmap, threading
    libc = ctypes.CDLL(None)
    libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
    libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    MADV_POPULATE_WRITE = 23
    def fill(at, n):
        libc.madvise(at, n, MADV_POPULATE_WRITE)
        libc.memset(at, 1, n)
    def call():
        m = mmap.mmap(-1, DOC_BYTES)
        m.madvise(mmap.MADV_HUGEPAGE)
        view = (ctypes.c_char * DOC_BYTES).from_buffer(m)
        at, half = ctypes.addressof(view), DOC_BYTES // 2 // mmap.PAGESIZE * mmap.PAGESIZE
        other = threading.Thread(target=fill, args=(at + half, DOC_BYTES - half))
        other.start()
        fill(at, half)
        other.join()
        del view
        m.close()
else:
    call = book.to_json
gc.disable()
f0, t0 = minflt(), time.perf_counter_ns()
out = call()
t1, f1 = time.perf_counter_ns(), minflt()
del out
f2, t2 = minflt(), time.perf_counter_ns()
out = call()
t3, f3 = time.perf_counter_ns(), minflt()
print(json.dumps({"first_ns": (t1 - t0) / N, "first_faults": (f1 - f0) / N,
                  "second_ns": (t3 - t2) / N, "second_faults": (f3 - f2) / N}))
"""
)


def minflt() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def fault_probe(book, d: dict, n: int) -> Probe:
    def faults(fn) -> float:
        before = minflt()
        out = fn()
        after = minflt()
        del out
        return (after - before) / n

    def sample(i: int) -> dict[str, float]:
        pairs = [("vorka", book.to_json), ("orjson", lambda: orjson.dumps(d))]
        if i % 2:
            pairs.reverse()
        return {name: faults(fn) for name, fn in pairs}

    return Probe(
        sample, [Pair("page faults, Book.to_json(), repeated", "vorka", "orjson.dumps(d)", "orjson", "faults/cell")]
    )


def first_call_probe(n: int, doc_bytes: int) -> Probe:
    """The first and second call in fresh interpreters, and the floor of the
    first: writing as much fresh memory as the document's str takes, after
    building the same book. Fresh memory is dear on these machines (each page
    is zeroed, and the virtual machine's host may have to back it first), and
    a str of Cyrillic text takes two bytes per character where orjson's
    UTF-8 takes one or two."""

    def sample(i: int) -> dict[str, float]:
        order = ["vorka", "orjson", "floor"]
        if i % 2:
            order.reverse()
        out: dict[str, float] = {}
        for subject in order:
            got = run_child(f"N = {n!r}\nSUBJECT = {subject!r}\nDOC_BYTES = {doc_bytes!r}\n" + FIRST_CALL_CHILD)
            out.update({f"{subject}_{k}": v for k, v in got.items()})
        return out

    first = "first call in a fresh process"
    return Probe(
        sample,
        [
            Pair(
                f"Book.to_json(), {first}",
                "vorka_first_ns",
                "orjson.dumps(d), same",
                "orjson_first_ns",
                "ns/cell",
                f"Book.to_json(), {n:,} cells, {first}",
                "orjson.dumps of to_dict(), same",
            ),
            Pair(
                "Book.to_json(), second call", "vorka_second_ns", "orjson.dumps(d), same", "orjson_second_ns", "ns/cell"
            ),
            Pair(
                f"floor: the str's {doc_bytes / 1e6:.0f} MB of fresh memory written, {first}",
                "floor_first_ns",
                f"Book.to_json(), {first}",
                "vorka_first_ns",
                "ns/cell",
            ),
            Pair(
                f"page faults, to_json(), {first}",
                "vorka_first_faults",
                "orjson.dumps(d), same",
                "orjson_first_faults",
                "faults/cell",
            ),
            Pair(
                "page faults, to_json(), second call",
                "vorka_second_faults",
                "orjson.dumps(d), same",
                "orjson_second_faults",
                "faults/cell",
            ),
        ],
        max_repeats=5,
    )


def rows(quick: bool = False) -> list:
    n = 200_000 if quick else mix.CELLS
    cells = mix.cells(n)
    book = _vorka.Book()
    mix.fill_sheet(book.add_sheet("mix"), cells)
    d = book.to_dict()
    document = book.to_json()
    utf8 = document.encode()
    # The str's size: its length times its kind (1, 2 or 4 bytes).
    top = "\x7f" if document.isascii() else max(document)
    width = 1 if top <= "\xff" else 2 if top <= "\uffff" else 4
    doc_bytes = len(document) * width
    del document
    ns = {"book": book, "d": d, "orjson": orjson, "json": json, "utf8": utf8}
    label = f"Book.to_json(), {n:,} cells"
    return [
        Row(
            Case(label, "book.to_json()", namespace=ns, per=n),
            Case("orjson.dumps(d), bytes", "orjson.dumps(d)", namespace=ns, per=n),
            number=1,
            headline=f"Book.to_json(), {n:,} cells",
            versus="orjson.dumps of to_dict()",
        ),
        Row(
            Case(label, "book.to_json()", namespace=ns, per=n),
            Case('json.dumps(d, separators=(",", ":"))', 'json.dumps(d, separators=(",", ":"))', namespace=ns, per=n),
            number=1,
            headline=f"Book.to_json(), {n:,} cells",
            versus="json.dumps of to_dict()",
        ),
        # How much of to_json() is turning the UTF-8 document into a str (with
        # Cyrillic texts, a str of two bytes per character).
        Row(
            Case(label, "book.to_json()", namespace=ns, per=n),
            Case("utf8.decode() of the same document", "utf8.decode()", namespace=ns, per=n),
            number=1,
        ),
        fault_probe(book, d, n),
        first_call_probe(n, doc_bytes),
    ]
