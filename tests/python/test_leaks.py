"""Every entry point called over and over, with arguments that succeed and
with arguments that fail, must not make memory grow.

Three measures are taken around each run, after a warm-up that fills
caches (the JSON buffer, per-thread scratch, the worker pool):
- live interpreter memory blocks (sys.getallocatedblocks): catches a
  reference leaked per call (a result, an exception, an argument);
- bytes in use on the C heap (mallinfo2): catches native records or
  buffers that are never freed;
- resident memory (VmRSS), the figure a user sees.

By default each cheap entry point runs a few thousand times; with
VORKA_LEAKS_FULL=1 it runs 100,000 times (heavier ones a tenth of that).
These memory measures are skipped under the sanitizer build, whose
allocator keeps freed memory in quarantine. That build counts live native
records instead (_vorka._debug_live_records), and every entry point must
leave the count where it found it once its objects are gone.
"""

import ctypes
import gc
import os
import sys
from datetime import datetime

import _vorka
import pytest
from _vorka import readable
from conftest import cell_src, sheet_src

needs_plain_allocator = pytest.mark.skipif(
    bool(os.environ.get("VORKA_TEST_SANITIZE")), reason="the sanitizer's allocator holds freed memory back"
)

FULL = bool(os.environ.get("VORKA_LEAKS_FULL"))
CHEAP_CALLS = 100_000 if FULL else 3_000
HEAVY_CALLS = 10_000 if FULL else 300

# Growth allowed over one run, whatever its length.
BLOCKS_BOUND = 200  # a leaked object per call shows as thousands
HEAP_BOUND = 64 * 1024  # one cell record slab is 64 KiB
RSS_BOUND = 4 * 1024 * 1024  # page-granular and noisy; the two above are exact


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def heap_in_use():
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def growth(call, times):
    for _ in range(min(times, 1000)):
        call()
    gc.collect()
    blocks, heap, rss = sys.getallocatedblocks(), heap_in_use(), resident()
    for _ in range(times):
        call()
    gc.collect()
    return sys.getallocatedblocks() - blocks, heap_in_use() - heap, resident() - rss


def fails(exc, f, *args, **kwargs):
    """A call that must raise exc; the exception is dropped."""

    def call():
        try:
            f(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{f!r} did not raise {exc.__name__}")

    return call


def filled_sheet(name, n=30):
    """A sheet source with a merged range and `n` styled cells, half of them numbers."""
    cells = [cell_src(r, 1 + r % 3, f"v{r}", "n" if r % 2 else "s", style_id="st") for r in range(1, n + 1)]
    return sheet_src(name, merge_cells=[[1, 2, 1, 2]], cells=cells)


class World:
    def __init__(self):
        self.book = _vorka.Book()
        self.sheet = self.book.add_sheet("Data")
        for r in range(1, 41):
            self.sheet.cell(r, 1, f"label{r}")
            self.sheet.cell(r, 2, str(r))
        self.sheet.cell(3, 3, "Start")
        self.sheet.cell(6, 3, "End")
        self.sheet.add_merge_cells(1, 2, 1, 2)
        self.sheet.add_comment(1, 1, "note", "me")
        self.sheet.set_height_row(2, 30.0)
        self.other = self.book.add_sheet("Other")
        self.cell = self.sheet.cell(1, 1)
        self.comment = self.sheet.comments[0]
        self.sources = [cell_src(r, 1 + r % 3, f"v{r}", style_id="st") for r in range(1, 60)]
        self.readable_cells = readable.find_cells_range_rows(0, 2**32 - 1, self.sources)
        self.finder = readable.Finder([filled_sheet("A"), filled_sheet("B"), filled_sheet("A")])
        self.rsheet = self.finder.sheets[0]
        self.rcell = self.rsheet.cells[0]
        self.service = _vorka.Service(object())
        self.service._add_sheet("S").cell(1, 1, "x")
        self.when = datetime(2024, 1, 31, 10, 0, 0, 250000)
        self.xlsx = _vorka._xlsx_bytes(self.book, [])
        # The same workbook with its last shared string cut off: the sheet
        # fails after most of its cells are built.
        self.bad_xlsx = without_last_shared_string(self.xlsx)


def without_last_shared_string(data):
    import io
    import re
    import zipfile

    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w") as dst:
        for item in src.infolist():
            part = src.read(item)
            if item.filename == "xl/sharedStrings.xml":
                part = re.sub(rb"<si>(?:(?!<si>).)*</si></sst>", b"</sst>", part)
            dst.writestr(item.filename, part)
    return out.getvalue()


def write_to_null(book):
    fd = os.open(os.devnull, os.O_WRONLY)
    try:
        _vorka._xlsx_write_fd(book, [], lambda: fd)
    finally:
        os.close(fd)


W = World()
NOT_LIST = (1, 2)
BAD_SOURCE = [{"row": 1}]  # lacks every other field: KeyError


def entries(w):
    """(call, times) for every entry point over the world w, succeeding and failing."""
    s, c, cm, rs, rc, f, sv = w.sheet, w.cell, w.comment, w.rsheet, w.rcell, w.finder, w.service
    cells = w.readable_cells
    srcs = w.sources
    ok = {
        # module functions
        "version": lambda: _vorka.version(),
        "column_number_to_letter": lambda: _vorka.column_number_to_letter(18278),
        "get_letter_coordinate": lambda: _vorka.get_letter_coordinate(row=10, col=28),
        # the readable search functions, over ReadableCell lists and over plain sources
        "find_cell_by_coords": lambda: readable.find_cell_by_coords(5, 3, cells),
        "find_value_by_coords": lambda: readable.find_value_by_coords(5, 3, srcs),
        "find_cell_by_regex": lambda: readable.find_cell_by_regex("^v4", cells),
        "find_cell_by_str": lambda: readable.find_cell_by_str(" v7 ", srcs),
        "find_cell_by_letter": lambda: readable.find_cell_by_letter("b4", cells),
        "find_cells_by_regex": lambda: readable.find_cells_by_regex("1", cells),
        "find_cells_by_str": lambda: readable.find_cells_by_str("v9", srcs),
        "find_cells_for_rows_by_regex": lambda: readable.find_cells_for_rows_by_regex("v", 2, cells),
        "find_cells_for_cols_by_regex": lambda: readable.find_cells_for_cols_by_regex("v", 20, cells),
        "find_cells_multi_regex": lambda: readable.find_cells_multi_regex("v1", "v2", cells),
        "find_cells_between_regex": lambda: readable.find_cells_between_regex("v1", "v5", cells),
        "find_cells_range_rows": lambda: readable.find_cells_range_rows(3, 30, cells),
        "find_cells_range_cols": lambda: readable.find_cells_range_cols(1, 2, srcs),
        "find_values_by_col_rows": lambda: readable.find_values_by_col_rows(2, [1, 4, 7], cells),
        "find_values_by_row_cols": lambda: readable.find_values_by_row_cols(4, (1, 2), cells),
        # Book
        "Book": lambda: _vorka.Book(),
        "Book.sheets": lambda: w.book.sheets,
        "Book.add_sheet": lambda: _vorka.Book().add_sheet("x", "hidden"),
        "Book.copy_sheet": lambda: _vorka.Book().copy_sheet(s),
        "Book.get_sheet_index": lambda: w.book.get_sheet_index(1),
        "Book.get_sheet_name": lambda: w.book.get_sheet_name("Other"),
        "Book.repr": lambda: repr(w.book),
        # Sheet
        "Sheet.name": lambda: s.name,
        "Sheet.name=": lambda: setattr(w.other, "name", "Other"),
        "Sheet.sheet_state": lambda: s.sheet_state,
        "Sheet.set_sheet_state": lambda: w.other.set_sheet_state("visible"),
        "Sheet.max_row": lambda: s.max_row + s.max_column,
        "Sheet.cells": lambda: s.cells,
        "Sheet.cell": lambda: s.cell(2, 2, "2"),
        "Sheet.cell new": lambda: _vorka.Book().add_sheet("t").cell(1, 1, "abc" * 10),
        "Sheet.get_value_cell": lambda: s.get_value_cell(2, 1),
        "Sheet.repr": lambda: repr(s),
        "Sheet.dimensions": lambda: (
            s.set_height_row(2, 30.0),
            s.set_hidden_row(2, False),
            s.set_width_column(2, 9.5),
            s.set_hidden_column(2, False),
            s.get_height_by_row(2),
            s.get_hidden_by_row(3),
            s.get_width_by_column(2),
            s.get_hidden_by_column(3),
        ),
        "Sheet.delete_rows": lambda: s.delete_rows(1000, 2),
        "Sheet.delete_cols": lambda: w.other.delete_cols(1, 1),
        "Sheet.delete moving": lambda: _sheet_with_rows(5).delete_rows(2, 1),
        "Sheet.merge_cells": lambda: s.merge_cells,
        "Sheet.add_merge_cells": lambda: _vorka.Book().add_sheet("t").add_merge_cells(1, 2, 3, 4),
        "Sheet.comments": lambda: s.comments,
        "Sheet.add_comment": lambda: _vorka.Book().add_sheet("t").add_comment(1, 2, "text", "author"),
        "Sheet.find_cell_by_str": lambda: s.find_cell_by_str("label3"),
        "Sheet.find_cell_by_regex": lambda: s.find_cell_by_regex("^label1"),
        "Sheet.find_cell_by_letter": lambda: s.find_cell_by_letter("$A$5"),
        "Sheet.find_cells_by_str": lambda: s.find_cells_by_str("7"),
        "Sheet.find_cells_by_regex": lambda: s.find_cells_by_regex("label[0-9]$"),
        "Sheet.find_cells_range_cols": lambda: s.find_cells_range_cols(2, 3),
        "Sheet.find_cells_range_rows": lambda: s.find_cells_range_rows(5, 9),
        "Sheet.find_cells_multi_regex": lambda: s.find_cells_multi_regex("start", "end"),
        "Sheet.find_cells_between_regex": lambda: s.find_cells_between_regex("start", "end"),
        "Sheet.find_cells_for_cols_by_regex": lambda: s.find_cells_for_cols_by_regex("l", 4),
        "Sheet.find_cells_for_rows_by_regex": lambda: s.find_cells_for_rows_by_regex("1", 1),
        "Sheet.find_value_by_coords": lambda: s.find_value_by_coords(3, 1),
        "Sheet.get_cells_by_range": lambda: s.get_cells_by_range(start_row=2, end_row=9, start_col=None),
        # Cell
        "Cell.getters": lambda: (
            c.row,
            c.column,
            c.letter,
            c.value,
            c.formula,
            c.style,
            c.data_type,
            c.hidden_value,
            c.is_formula,
            c.is_value_bool,
            c.is_value_numeric,
            c.is_value_integer,
            c.is_value_datetime,
            c.is_value_empty,
            repr(c),
        ),
        "Cell.setters": lambda: (
            setattr(c, "formula", "=A2"),
            setattr(c, "style", "s1"),
            setattr(c, "hidden_value", "h" * 40),
            setattr(c, "value", "label1"),
        ),
        "Cell.set_value_number": lambda: c.set_value_number(1.5),
        "Cell.set_value_integer": lambda: c.set_value_integer(-7),
        "Cell.set_value_text": lambda: c.set_value_text("007"),
        "Cell.set_value_bool": lambda: c.set_value_bool(True),
        "Cell.set_value_datetime": lambda: c.set_value_datetime(w.when),
        # Comment
        "Comment": lambda: (
            cm.row,
            cm.column,
            cm.coordinate,
            cm.text,
            cm.author,
            setattr(cm, "text", "note"),
            setattr(cm, "author", "me"),
        ),
        # Service
        "Service": lambda: _vorka.Service(conn_db=w),
        "Service.members": lambda: (sv._conn_db, sv._sheets, sv._get_sheet_index(0), sv._get_sheet_name("S"), repr(sv)),
        "Service.add_copy": lambda: (lambda t: (t._add_sheet("a"), t._copy_sheet(s)))(_vorka.Service(None)),
        "Service.to_json": lambda: sv.to_json(),
        # Finder and the readable classes
        "Finder.members": lambda: (
            f.sheets,
            f.get_sheet_index(2),
            f.find_sheet_by_name("B"),
            f.find_sheet_by_regex("^B$"),
            f.get_sheets_with_names(["A"]),
            f.get_sheets_without_names(("A",)),
            repr(f),
        ),
        "ReadableSheet.reads": lambda: (
            rs.name,
            rs.sheet_state,
            rs.max_row,
            rs.max_column,
            rs.merge_cells,
            rs.get_value_cell(2, 3),
            repr(rs),
        ),
        "ReadableSheet.searches": lambda: (
            rs.find_cell_by_str("v4"),
            rs.find_cells_by_str("v4"),
            rs.find_cell_by_regex("5"),
            rs.find_cells_by_regex("5"),
            rs.find_cell_by_coords(2, 3),
            rs.find_cell_by_letter("C2"),
            rs.find_value_by_coords(2, 3),
            rs.find_cells_range_cols(1, 2),
            rs.find_cells_range_rows(1, 9),
            rs.find_cells_multi_regex("v1", "v2"),
            rs.find_cells_between_regex("v1", "v2"),
            rs.find_values_by_col_rows(2, [1, 4]),
            rs.find_values_by_row_cols(4, [2]),
            rs.find_cells_for_cols_by_regex("v", 5),
            rs.find_cells_for_rows_by_regex("v", 2),
            rs.get_cells_by_range(),
        ),
        "ReadableCell": lambda: (
            rc.row,
            rc.column,
            rc.letter,
            rc.value,
            rc.formula,
            rc.style,
            rc.data_type,
            rc.is_formula,
            rc.is_value_bool,
            rc.is_value_numeric,
            rc.is_value_integer,
            rc.is_value_datetime,
            rc.is_value_empty,
            repr(rc),
        ),
    }
    heavy = {
        "Book.to_json": lambda: w.book.to_json(),
        "Book.to_dict": lambda: w.book.to_dict(),
        "_xlsx_read": lambda: _vorka._xlsx_read(w.xlsx),
        "_xlsx_bytes": lambda: _vorka._xlsx_bytes(w.book, []),
        "_xlsx_write_fd": lambda: write_to_null(w.book),
        "Service.to_dict": lambda: sv.to_dict(),
        "ReadableSheet.cells": lambda: rs.cells,
        "Finder": lambda: readable.Finder([filled_sheet("A", 40), filled_sheet("B", 5)]),
        "create_finder": lambda: readable.create_finder([filled_sheet("A", 40)]),
    }
    bad = {
        "version args": fails(TypeError, _vorka.version, 1),
        "column_number_to_letter": fails(OverflowError, _vorka.column_number_to_letter, 65536),
        "column_number_to_letter str": fails(TypeError, _vorka.column_number_to_letter, "A"),
        "get_letter_coordinate": fails(TypeError, _vorka.get_letter_coordinate, 1, row=1),
        "search tuple cells": fails(TypeError, readable.find_cell_by_str, "x", NOT_LIST),
        "search bad source": fails(KeyError, readable.find_cells_by_regex, "x", BAD_SOURCE),
        "search bad regex": fails(RuntimeError, readable.find_cells_between_regex, "(", "x", cells),
        "search bad letter": fails(ValueError, readable.find_cell_by_letter, "A", cells),
        "search overflow": fails(OverflowError, readable.find_cells_range_cols, 0, 65536, cells),
        "search rows str": fails(TypeError, readable.find_values_by_col_rows, 1, "12", cells),
        "search rows item": fails(TypeError, readable.find_values_by_row_cols, 1, [1, None], cells),
        "search huge int": fails(OverflowError, readable.find_cell_by_coords, 2**70, 1, cells),
        "Book args": fails(TypeError, _vorka.Book, 1),
        "Book.add_sheet": fails(TypeError, w.book.add_sheet, "x", None),
        "Book.copy_sheet": fails(TypeError, w.book.copy_sheet, w.rsheet),
        "Book.get_sheet_index": fails(OverflowError, w.book.get_sheet_index, 2**31),
        "Sheet.cell": fails(TypeError, s.cell, 1, 1, 42),
        "Sheet.cell missing": fails(TypeError, s.cell, row=1),
        "Sheet.cell unexpected": fails(TypeError, s.cell, 1, 1, val="x"),
        "Sheet.cell surrogate": fails(UnicodeEncodeError, s.cell, 1, 1, "\ud800"),
        "Sheet.name del": fails(AttributeError, delattr, s, "name"),
        "Sheet.set_height_row": fails(TypeError, s.set_height_row, 1, "tall"),
        "Sheet.set_hidden_column": fails(TypeError, s.set_hidden_column, 1, 1),
        "Sheet.delete_rows": fails(OverflowError, s.delete_rows, 1, -1),
        "Sheet.add_merge_cells": fails(OverflowError, s.add_merge_cells, 1, 2, 1, 65536),
        "Sheet.add_comment": fails(TypeError, s.add_comment, 1, 1, None, "a"),
        "Sheet.find_cells_by_regex": fails(RuntimeError, s.find_cells_by_regex, "a{2,1}"),
        "Sheet.find_cell_by_letter": fails(ValueError, s.find_cell_by_letter, "ABCD1"),
        "Sheet.get_cells_by_range": fails(TypeError, s.get_cells_by_range, start_col="1"),
        "Sheet.readonly": fails(AttributeError, setattr, s, "max_row", 3),
        "Cell.value=": fails(TypeError, setattr, c, "value", 5),
        "Cell.set_value_bool": fails(TypeError, c.set_value_bool, 1),
        "Cell.set_value_integer": fails(OverflowError, c.set_value_integer, 2**31),
        "Cell.set_value_number": fails(TypeError, c.set_value_number, "1.5"),
        "Cell.set_value_datetime": fails(TypeError, c.set_value_datetime, "2024-01-01"),
        "Cell.set_value_text": fails(TypeError, c.set_value_text, 7),
        "_xlsx_read bad sheet": fails(ValueError, _vorka._xlsx_read, w.bad_xlsx),
        "_xlsx_read not a zip": fails(ValueError, _vorka._xlsx_read, b"PK not a zip at all, really"),
        "_xlsx_write_fd opener fails": fails(ZeroDivisionError, _vorka._xlsx_write_fd, w.book, [], lambda: 1 // 0),
        "Cell del": fails(AttributeError, delattr, c, "formula"),
        "Comment.text=": fails(TypeError, setattr, cm, "text", b"x"),
        "Service args": fails(TypeError, _vorka.Service),
        "Service.summary_0": fails(NotImplementedError, sv.summary_0, [], month=1),
        "Service.summary_0 tuple": fails(TypeError, sv.summary_0, (1,)),
        "Service._fmt_0": fails(NotImplementedError, sv._fmt_0, title="x"),
        "Service._fmt_0 positional": fails(TypeError, sv._fmt_0, 1),
        "Service._copy_sheet": fails(TypeError, sv._copy_sheet, None),
        "Finder tuple": fails(TypeError, readable.Finder, NOT_LIST),
        "Finder bad sheet": fails(AttributeError, readable.create_finder, [object()]),
        "Finder.find_sheet_by_regex": fails(RuntimeError, f.find_sheet_by_regex, "(?<=a+)b"),
        "Finder.get_sheets_with_names": fails(TypeError, f.get_sheets_with_names, "A"),
        "ReadableSheet.find_cell_by_coords": fails(OverflowError, rs.find_cell_by_coords, -1, 3),
        "ReadableSheet.find_cells_multi_regex": fails(RuntimeError, rs.find_cells_multi_regex, "x", "["),
        "ReadableSheet.readonly": fails(AttributeError, setattr, rs, "name", "x"),
        "ReadableCell.readonly": fails(AttributeError, setattr, rc, "value", "x"),
        "ReadableCell new": fails(TypeError, readable.ReadableCell),
    }
    for name, call in ok.items():
        yield pytest.param(call, CHEAP_CALLS, id=name)
    for name, call in heavy.items():
        yield pytest.param(call, HEAVY_CALLS, id=name)
    for name, call in bad.items():
        yield pytest.param(call, CHEAP_CALLS, id="fails: " + name)


def _sheet_with_rows(n):
    sheet = _vorka.Book().add_sheet("t")
    for r in range(1, n + 1):
        sheet.cell(r, 1, str(r))
    return sheet


@needs_plain_allocator
@pytest.mark.parametrize("call, times", list(entries(W)))
def test_no_growth(call, times):
    blocks, heap, rss = growth(call, times)
    assert blocks <= BLOCKS_BOUND, f"{blocks} interpreter blocks more after {times} calls"
    assert heap <= HEAP_BOUND, f"{heap} heap bytes more after {times} calls"
    assert rss <= RSS_BOUND, f"{rss} resident bytes more after {times} calls"


@needs_plain_allocator
def test_the_measures_see_a_leak():
    """A deliberate leak of one handle per call is caught by both exact measures."""
    kept = []
    sheet = _sheet_with_rows(3)
    blocks, heap, _ = growth(lambda: kept.append(sheet.cell(1, 1)), CHEAP_CALLS)
    assert blocks > BLOCKS_BOUND
    kept.clear()
    records = []
    blocks, heap, _ = growth(
        lambda: records.append(readable.find_cells_by_str("x", [cell_src(1, value="x", style_id="st")])), CHEAP_CALLS
    )
    assert heap > HEAP_BOUND or _mallinfo2 is None


live_records = getattr(_vorka, "_debug_live_records", None)
needs_record_count = pytest.mark.skipif(live_records is None, reason="a build without the live-record count")


def _entry_ids():
    return [p.id for p in entries(W)]


@needs_record_count
@pytest.mark.parametrize("entry", _entry_ids())
def test_records_are_freed(entry):
    """Every entry point, run over a world of its own, frees every native
    record it made once that world and the results are dropped."""
    gc.collect()
    start = live_records()
    world = World()
    call = next(p.values[0] for p in entries(world) if p.id == entry)
    results = [call() for _ in range(3)]
    assert live_records() > start
    del world, call, results
    gc.collect()
    assert live_records() == start


@needs_record_count
def test_records_outlive_their_book_while_held():
    gc.collect()
    start = live_records()
    sheet = _sheet_with_rows(4)
    cell = sheet.cell(2, 1)
    sheet.add_comment(1, 1, "t", "a")
    comment = sheet.comments[0]
    copy = _vorka.Book().copy_sheet(sheet)
    del sheet
    gc.collect()
    assert cell.value == "2" and comment.text == "t" and copy.max_row == 4
    held = live_records()
    assert held > start
    del copy
    gc.collect()
    assert start < live_records() <= held
    del cell, comment
    gc.collect()
    assert live_records() == start
