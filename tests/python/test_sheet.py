"""Sheet: cell storage and access, dimensions, deletion of bands, merged ranges and comments."""

import math
import sys

import _vorka
import pytest
from conftest import MAX_COL, MAX_ROW, OUT_OF_RANGE


@pytest.fixture
def book():
    return _vorka.Book()


@pytest.fixture
def sheet(book):
    return book.add_sheet("Data")


def contents(sheet):
    """(row, column, value) of every stored cell, in sheet order."""
    return [(c.row, c.column, c.value) for c in sheet.cells]


def export(book, index=0):
    return book.to_dict()["sheets"][index]


# --- cell() and reading cells ---------------------------------------------------


def test_new_sheet_is_empty(sheet):
    assert (sheet.max_row, sheet.max_column, sheet.cells) == (0, 0, [])
    assert repr(sheet) == "Sheet (Data) cells: 0"
    assert (sheet.name, sheet.sheet_state) == ("Data", "visible")


def test_cell_without_value_stores_an_empty_cell(sheet):
    cell = sheet.cell(5, 3)
    assert (cell.row, cell.column, cell.value, cell.data_type) == (5, 3, "", "s")
    assert cell.is_value_empty
    assert (sheet.max_row, sheet.max_column, len(sheet.cells)) == (5, 3, 1)
    assert repr(sheet) == "Sheet (Data) cells: 1"


@pytest.mark.parametrize(
    "text, value, code",
    [
        ("", "", "s"),
        ("true", "true", "b"),
        ("42", "42", "n"),
        ("1.5", "1.5", "n"),
        ("2024-01-31 10:00:00", "2024-01-31 10:00:00", "d"),
        ("abc", "abc", "s"),
    ],
)
def test_cell_value_goes_through_the_conversion_on_create_and_update(sheet, text, value, code):
    created = sheet.cell(1, 1, text)
    assert (created.value, created.data_type) == (value, code)
    sheet.cell(2, 2, "placeholder")
    updated = sheet.cell(2, 2, text)
    assert (updated.value, updated.data_type) == (value, code)


@pytest.mark.parametrize("bad", [42, 1.5, b"x", ["x"], True])
def test_cell_value_must_be_text_and_nothing_is_stored(sheet, bad):
    with pytest.raises(TypeError) as info:
        sheet.cell(1, 1, bad)
    assert str(info.value) == f"argument 'value': '{type(bad).__qualname__}' object cannot be cast as 'str'"
    assert sheet.cells == [] and sheet.max_row == 0


# Texts of every str width: ASCII, Latin-1, Cyrillic (two UTF-8 bytes),
# CJK (three), astral (four, a surrogate pair in UTF-16), one longer than the
# 256 bytes a value is encoded in on the stack, and the code points on each
# side of where UTF-8 goes from one byte to two and from two to three.
WIDE_TEXTS = [
    "plain",
    "café",
    "Итого по разделу",
    "合計",
    "sum 😀 ok",
    "Ё" * 200 + "😀",
    "\x7f\x80\xff\x00a\x80",
    "\x7f\x80 \u07ff\u0800\x7fя\u07ff",
]


@pytest.mark.parametrize("text", WIDE_TEXTS)
def test_cell_text_of_every_width_is_stored_as_utf8_without_a_copy_in_the_str(sheet, text):
    size = sys.getsizeof(text)
    sheet.cell(1, 1, text)
    sheet.cell(2, 1, "x").value = text
    sheet.cell(3, 1, "y").set_value_text(text)
    # The interpreter keeps the UTF-8 form of a str it was asked for; storing
    # a value asks for none.
    assert sys.getsizeof(text) == size
    assert [c.value for c in sheet.cells] == [text] * 3
    # The search encodes its argument in the interpreter's own way: what the
    # cells hold are the same bytes.
    assert sorted(c.row for c in sheet.find_cells_by_str(text)) == [1, 2, 3]


def test_failed_update_leaves_the_existing_cell(sheet):
    sheet.cell(1, 1, "5")
    with pytest.raises(TypeError):
        sheet.cell(1, 1, 6)
    with pytest.raises(UnicodeEncodeError):
        sheet.cell(1, 1, "\udc80")
    assert contents(sheet) == [(1, 1, "5")]


@pytest.mark.parametrize(
    "args, exc, name",
    [
        ((-1, 1), OverflowError, None),
        ((MAX_ROW + 1, 1), OverflowError, None),
        ((1, MAX_COL + 1), OverflowError, None),
        ((1, -1), OverflowError, None),
        (("1", 1), TypeError, "row"),
        ((1, 1.0), TypeError, "col"),
        ((None, "x"), TypeError, "row"),
    ],
)
def test_cell_coordinate_errors(sheet, args, exc, name):
    with pytest.raises(exc) as info:
        sheet.cell(*args)
    if exc is OverflowError:
        assert str(info.value) == OUT_OF_RANGE
    else:
        assert str(info.value).startswith(f"argument '{name}': ")
    assert sheet.cells == []


def test_extreme_coordinates_are_stored(sheet):
    sheet.cell(0, 0)
    sheet.cell(MAX_ROW, MAX_COL, "last")
    assert contents(sheet) == [(0, 0, ""), (MAX_ROW, MAX_COL, "last")]
    assert (sheet.max_row, sheet.max_column) == (MAX_ROW, MAX_COL)


class Index(int):
    pass


# Small ints are read in place, the rest through the general conversion:
# both sides of the one-digit boundary (2**30), int subclasses and bools.
@pytest.mark.parametrize("row", [1, 2**30 - 1, 2**30, 2**31 + 5, Index(7), True])
def test_cell_rows_of_every_int_form(sheet, row):
    cell = sheet.cell(row, Index(3), "x")
    assert (cell.row, cell.column) == (row, 3)
    assert sheet.get_value_cell(int(row), 3) == "x"


def test_cell_keywords(sheet):
    cell = sheet.cell(col=2, row=3, value="x")
    assert (cell.row, cell.column, cell.value) == (3, 2, "x")


def test_cell_without_value_resets_code_but_keeps_value(sheet):
    sheet.cell(2, 2, "7")
    cell = sheet.cell(2, 2)
    assert (cell.value, cell.data_type, cell.is_value_integer) == ("7", "s", True)
    assert sheet.get_value_cell(2, 2) == "7"


def test_formula_cell_keeps_formula_and_code_without_value(sheet):
    cell = sheet.cell(1, 1, "5")
    cell.formula = "=A2*2"
    again = sheet.cell(1, 1)
    assert (again.formula, again.data_type, again.is_formula, again.value) == ("=A2*2", "f", True, "5")
    sheet.cell(1, 1, "1")
    assert (cell.formula, cell.data_type, cell.is_formula, cell.value) == (None, "n", False, "1")


def test_update_keeps_style_and_hidden_value(sheet):
    cell = sheet.cell(1, 1, "a")
    cell.style = "st"
    cell.hidden_value = "hv"
    sheet.cell(1, 1, "b")
    sheet.cell(1, 1)
    assert (cell.value, cell.style, cell.hidden_value) == ("b", "st", "hv")


def test_handles_from_cell_and_sheet_see_each_other(sheet):
    held = sheet.cell(1, 1)
    sheet.cell(1, 1, "x")
    assert held.value == "x"
    held.value = "y"
    assert sheet.get_value_cell(1, 1) == "y"
    assert sheet.cell(1, 1) is not sheet.cell(1, 1)


def test_get_value_cell_never_creates(sheet):
    sheet.cell(1, 1, "x")
    assert sheet.get_value_cell(9, 9) == ""
    assert sheet.get_value_cell(row=1, col=1) == "x"
    assert (len(sheet.cells), sheet.max_row, sheet.max_column) == (1, 1, 1)


def test_cells_are_sorted_by_row_then_column(sheet):
    coords = [(2, 3), (1, 2), (2, 1), (MAX_ROW, 0), (0, MAX_COL), (1, 1), (1, MAX_COL), (300, 2)]
    for r, c in coords:
        sheet.cell(r, c, f"{r}:{c}")
    assert [(c.row, c.column) for c in sheet.cells] == sorted(coords)
    assert all(c.value == f"{c.row}:{c.column}" for c in sheet.cells)


def test_cells_order_for_many_cells(sheet):
    coords = [((i * 7919) % 1009, (i * 104729) % 97) for i in range(20000)]
    for r, c in coords:
        sheet.cell(r, c)
    assert [(c.row, c.column) for c in sheet.cells] == sorted(set(coords))


def test_max_row_and_column_are_independent_and_count_empty_cells(sheet):
    sheet.cell(10, 1)
    sheet.cell(1, 20)
    assert (sheet.max_row, sheet.max_column) == (10, 20)


# --- name, state, class ---------------------------------------------------------


def test_name_and_state_store_any_text(book, sheet):
    other = book.add_sheet("Other")
    other.name = "Data"
    assert book.get_sheet_name("Data").sheet_state == "visible"
    sheet.set_sheet_state("veryHidden")
    other.set_sheet_state(state="")
    assert book.get_sheet_name("Data").sheet_state == "veryHidden"
    assert (other.name, other.sheet_state) == ("Data", "")
    sheet.name = "Итог ✓"
    assert repr(sheet) == "Sheet (Итог ✓) cells: 0"


def test_name_and_state_errors_change_nothing(sheet):
    with pytest.raises(TypeError, match="^argument 'name': 'NoneType' object cannot be cast as 'str'$"):
        sheet.name = None
    with pytest.raises(TypeError, match="^argument 'state': 'int' object cannot be cast as 'str'$"):
        sheet.set_sheet_state(1)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del sheet.name
    assert (sheet.name, sheet.sheet_state) == ("Data", "visible")


@pytest.mark.parametrize("attr", ["sheet_state", "max_row", "max_column", "cells", "merge_cells", "comments"])
def test_read_only_attributes(sheet, attr):
    with pytest.raises(AttributeError):
        setattr(sheet, attr, [])


def test_sheet_is_not_constructible_nor_subclassable(sheet):
    with pytest.raises(TypeError):
        _vorka.Sheet()
    with pytest.raises(TypeError):
        type("MySheet", (_vorka.Sheet,), {})
    with pytest.raises(AttributeError):
        sheet.extra = 1


# --- row and column dimensions --------------------------------------------------


def test_dimension_defaults_and_getters_create_no_records(book, sheet):
    assert sheet.get_height_by_row(7) == 20.0 == _vorka.DEFAULT_ROW_HEIGHT
    assert sheet.get_width_by_column(7) == 22.5 == _vorka.DEFAULT_COLUMN_WIDTH
    assert sheet.get_hidden_by_row(7) is False
    assert sheet.get_hidden_by_column(7) is False
    exported = export(book)
    assert exported["row_dimensions"] == {"default_height": 20.0}
    assert exported["column_dimensions"] == {"default_width": 22.5}


def test_hidden_flag_creates_a_full_default_record(book, sheet):
    sheet.set_hidden_row(4, True)
    sheet.set_hidden_column(col_num=3, val=True)
    assert (sheet.get_height_by_row(4), sheet.get_hidden_by_row(4)) == (20.0, True)
    assert (sheet.get_width_by_column(3), sheet.get_hidden_by_column(3)) == (22.5, True)
    exported = export(book)
    assert exported["row_dimensions"]["rows"] == {
        "4": {"row_num": 4, "height": 20.0, "hidden": True, "collapsed": False, "level": 0}
    }
    assert exported["column_dimensions"]["columns"] == {
        "3": {"col_num": 3, "width": 22.5, "hidden": True, "collapsed": False, "level": 0}
    }


def test_setters_update_one_field_of_the_record(sheet):
    sheet.set_height_row(2, 33.5)
    sheet.set_hidden_row(2, True)
    sheet.set_hidden_row(2, False)
    sheet.set_width_column(2, 9.0)
    sheet.set_hidden_column(2, True)
    assert (sheet.get_height_by_row(2), sheet.get_hidden_by_row(2)) == (33.5, False)
    assert (sheet.get_width_by_column(2), sheet.get_hidden_by_column(2)) == (9.0, True)
    assert sheet.get_height_by_row(3) == 20.0  # neighbours keep the default


class FloatLike:
    def __float__(self):
        return 12.5


@pytest.mark.parametrize(
    "val, expected",
    [(15, 15.0), (True, 1.0), (FloatLike(), 12.5), (-1.0, -1.0), (0.0, 0.0), (float("inf"), math.inf)],
)
def test_heights_and_widths_take_any_float(sheet, val, expected):
    sheet.set_height_row(4, val)
    sheet.set_width_column(MAX_COL, val)
    for got in (sheet.get_height_by_row(4), sheet.get_width_by_column(MAX_COL)):
        assert type(got) is float and got == expected


def test_nan_height_is_stored(sheet):
    sheet.set_height_row(MAX_ROW, float("nan"))
    assert math.isnan(sheet.get_height_by_row(MAX_ROW))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.set_hidden_column(2, 1), TypeError, "argument 'val': 'int' object cannot be cast as 'bool'"),
        (lambda s: s.set_hidden_row(2, None), TypeError, "argument 'val': 'NoneType' object cannot be cast as 'bool'"),
        (lambda s: s.set_height_row(2, "10"), TypeError, "argument 'val': must be real number, not str"),
        (lambda s: s.set_width_column(2, None), TypeError, "argument 'val': must be real number, not NoneType"),
        (lambda s: s.set_height_row(-1, 10.0), OverflowError, OUT_OF_RANGE),
        (lambda s: s.set_width_column(65536, 10.0), OverflowError, OUT_OF_RANGE),
        (lambda s: s.set_hidden_row(2**32, True), OverflowError, OUT_OF_RANGE),
        (lambda s: s.get_height_by_row(-1), OverflowError, OUT_OF_RANGE),
        (lambda s: s.get_hidden_by_column(65536), OverflowError, OUT_OF_RANGE),
        # the number is converted before val
        (lambda s: s.set_height_row("x", "y"), TypeError, None),
        (lambda s: s.set_width_column(1.0, "y"), TypeError, None),
    ],
)
def test_dimension_argument_errors_store_nothing(book, sheet, call, exc, message):
    with pytest.raises(exc) as info:
        call(sheet)
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith(("argument 'row_num': ", "argument 'col_num': "))
    exported = export(book)
    assert exported["row_dimensions"] == {"default_height": 20.0}
    assert exported["column_dimensions"] == {"default_width": 22.5}


# --- delete_rows / delete_cols --------------------------------------------------


@pytest.fixture
def five_rows(sheet):
    for r in range(1, 6):
        sheet.cell(r, 1, f"r{r}")
    return sheet


def test_delete_rows_closes_the_gap(five_rows):
    five_rows.delete_rows(2, 2)
    assert contents(five_rows) == [(1, 1, "r1"), (2, 1, "r4"), (3, 1, "r5")]
    assert five_rows.max_row == 3


@pytest.mark.parametrize("idx, amount", [(2, 0), (100, 5), (6, 1), (MAX_ROW, MAX_ROW)])
def test_delete_rows_that_touch_no_cell(five_rows, idx, amount):
    before = contents(five_rows)
    five_rows.delete_rows(idx, amount)
    assert contents(five_rows) == before


def test_delete_row_zero_moves_every_other_row_up(sheet):
    for r in range(4):
        sheet.cell(r, 2, f"r{r}")
    sheet.delete_rows(0, 1)
    assert contents(sheet) == [(0, 2, "r1"), (1, 2, "r2"), (2, 2, "r3")]


def test_delete_cols_keeps_rows(sheet):
    for c in (1, 2, 3):
        sheet.cell(4, c, f"c{c}")
        sheet.cell(9, c, f"d{c}")
    sheet.delete_cols(1, 1)
    assert contents(sheet) == [(4, 1, "c2"), (4, 2, "c3"), (9, 1, "d2"), (9, 2, "d3")]
    assert sheet.max_column == 2


def test_delete_rows_leaves_columns_and_delete_cols_leaves_rows(sheet):
    sheet.cell(5, 7, "x")
    sheet.delete_rows(1, 2)
    assert contents(sheet) == [(3, 7, "x")]
    sheet.delete_cols(2, 3)
    assert contents(sheet) == [(3, 4, "x")]


def test_handles_follow_moved_cells_and_deleted_ones_detach(five_rows):
    moved = five_rows.cell(5, 1)
    deleted = five_rows.cell(2, 1)
    five_rows.delete_rows(2, 2)
    assert (moved.row, moved.letter, moved.value) == (3, "A3", "r5")
    assert repr(moved) == "Cell, Coords: Coordinate { row: 3, column: 1 }"
    assert (deleted.row, deleted.column, deleted.value) == (2, 1, "r2")
    assert five_rows.get_value_cell(2, 1) == "r4"
    # the detached record keeps working but is no longer part of the sheet
    deleted.value = "zzz"
    deleted.style = "st"
    assert (deleted.value, deleted.style) == ("zzz", "st")
    assert contents(five_rows) == [(1, 1, "r1"), (2, 1, "r4"), (3, 1, "r5")]
    assert five_rows.cell(2, 1).style is None


def test_deletion_leaves_merges_comments_and_dimensions(book, sheet):
    for r in range(1, 6):
        sheet.cell(r, r, "v")
    sheet.add_merge_cells(3, 4, 3, 4)
    sheet.add_comment(3, 3, "note", "me")
    sheet.set_height_row(3, 40.0)
    sheet.set_width_column(3, 5.0)
    sheet.delete_rows(1, 1)
    sheet.delete_cols(1, 1)
    assert sheet.merge_cells == [(3, 4, 3, 4)]
    assert [c.coordinate for c in sheet.comments] == [(3, 3)]
    assert (sheet.get_height_by_row(3), sheet.get_height_by_row(2)) == (40.0, 20.0)
    assert (sheet.get_width_by_column(3), sheet.get_width_by_column(2)) == (5.0, 22.5)
    assert [(c.row, c.column) for c in sheet.cells] == [(1, 1), (2, 2), (3, 3), (4, 4)]


def test_delete_rows_band_past_the_end_deletes_to_the_end_without_wrapping(sheet):
    # With a wrapped end (idx + amount mod 2**32 == 94) the cells of the band
    # would move 100 rows up onto the cell kept at MAX_ROW - 101.
    for r, v in [(50, "low"), (MAX_ROW - 101, "kept"), (MAX_ROW - 1, "gone"), (MAX_ROW, "gone"), (MAX_ROW - 5, "gone")]:
        sheet.cell(r, 1, v)
    kept = sheet.cell(MAX_ROW - 101, 1)
    sheet.delete_rows(MAX_ROW - 5, 100)
    assert contents(sheet) == [(50, 1, "low"), (MAX_ROW - 101, 1, "kept")]
    assert kept.row == MAX_ROW - 101


def test_delete_cols_band_past_the_end_deletes_to_the_end_without_wrapping(sheet):
    for c, v in [(10, "low"), (MAX_COL - 100, "kept"), (65530, "gone"), (MAX_COL, "gone"), (65534, "gone")]:
        sheet.cell(1, c, v)
    sheet.delete_cols(65530, 100)
    assert contents(sheet) == [(1, 10, "low"), (1, MAX_COL - 100, "kept")]


@pytest.mark.parametrize(
    "method, idx, amount, remaining",
    [
        ("delete_rows", MAX_ROW, 1, [(MAX_ROW - 1, 1)]),
        ("delete_rows", MAX_ROW - 1, 1, [(MAX_ROW - 1, 1)]),
        ("delete_rows", 0, MAX_ROW, [(0, 1)]),
        ("delete_cols", MAX_COL, 1, [(MAX_ROW - 1, 1), (MAX_ROW, 1)]),
    ],
)
def test_bands_at_the_end_of_the_range(sheet, method, idx, amount, remaining):
    sheet.cell(MAX_ROW - 1, 1)
    sheet.cell(MAX_ROW, 1)
    getattr(sheet, method)(idx, amount)
    assert [(c.row, c.column) for c in sheet.cells] == remaining


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.delete_rows(1, -1), OverflowError, OUT_OF_RANGE),
        (lambda s: s.delete_rows(2**32, 1), OverflowError, OUT_OF_RANGE),
        (lambda s: s.delete_cols(0, 65536), OverflowError, OUT_OF_RANGE),
        (lambda s: s.delete_cols(-1, 1), OverflowError, OUT_OF_RANGE),
        (lambda s: s.delete_rows("1", 1), TypeError, "argument 'idx': "),
        (lambda s: s.delete_cols(1, 1.0), TypeError, "argument 'amount': "),
        (lambda s: s.delete_rows("1", -1), TypeError, "argument 'idx': "),
        (lambda s: s.delete_rows(1), TypeError, "Sheet.delete_rows() missing 1 required positional argument: 'amount'"),
    ],
)
def test_delete_argument_errors_change_nothing(five_rows, call, exc, message):
    before = contents(five_rows)
    with pytest.raises(exc) as info:
        call(five_rows)
    assert str(info.value).startswith(message)
    assert contents(five_rows) == before


# --- merged ranges --------------------------------------------------------------


def test_merge_cells_stored_unchanged_in_order(sheet):
    sheet.add_merge_cells(1, 2, 1, 3)
    sheet.add_merge_cells(1, 2, 1, 3)
    sheet.add_merge_cells(5, 1, 4, 2)
    sheet.add_merge_cells(end_col=4, start_col=3, end_row=2, start_row=1)
    sheet.add_merge_cells(MAX_ROW, 0, MAX_COL, 0)
    assert sheet.merge_cells == [(1, 2, 1, 3), (1, 2, 1, 3), (5, 1, 4, 2), (1, 2, 3, 4), (MAX_ROW, 0, MAX_COL, 0)]


def test_merge_cells_is_a_snapshot(sheet):
    sheet.add_merge_cells(1, 2, 1, 3)
    first = sheet.merge_cells
    first.append((9, 9, 9, 9))
    sheet.add_merge_cells(4, 4, 4, 4)
    assert first == [(1, 2, 1, 3), (9, 9, 9, 9)]
    assert sheet.merge_cells == [(1, 2, 1, 3), (4, 4, 4, 4)]
    assert sheet.merge_cells is not sheet.merge_cells
    assert all(type(v) is int for v in sheet.merge_cells[0])


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1, 2, 1, 65536), OverflowError, OUT_OF_RANGE),
        ((-1, 2, 1, 2), OverflowError, OUT_OF_RANGE),
        ((1, 2**32, 1, 2), OverflowError, OUT_OF_RANGE),
        (("1", 2, 1, 2), TypeError, "argument 'start_row': "),
        ((1, 2, None, 2), TypeError, "argument 'start_col': "),
        # conversion runs in parameter order: the first failure wins
        ((1, "x", 1, 65536), TypeError, "argument 'end_row': "),
        ((1, 2, 1), TypeError, "Sheet.add_merge_cells() missing 1 required positional argument: 'end_col'"),
    ],
)
def test_add_merge_cells_errors_add_nothing(sheet, args, exc, message):
    with pytest.raises(exc) as info:
        sheet.add_merge_cells(*args)
    assert str(info.value).startswith(message)
    assert sheet.merge_cells == []


def test_merges_do_not_touch_cells(sheet):
    sheet.add_merge_cells(1, 3, 1, 3)
    assert (sheet.cells, sheet.max_row) == ([], 0)


# --- comments -------------------------------------------------------------------


def test_add_comment_needs_no_cell(sheet):
    assert sheet.add_comment(3, 2, "note", "me") is None
    (comment,) = sheet.comments
    assert (comment.row, comment.column, comment.coordinate) == (3, 2, (3, 2))
    assert (comment.text, comment.author) == ("note", "me")
    assert sheet.cells == []


def test_comments_keep_insertion_order_and_duplicates(sheet):
    sheet.add_comment(5, 5, "first", "a")
    sheet.add_comment(row=5, col=5, author="b", text="second")
    sheet.add_comment(1, 1, "", "")
    sheet.add_comment(MAX_ROW, MAX_COL, "Привет ✓", "Автор")
    assert [(c.coordinate, c.text, c.author) for c in sheet.comments] == [
        ((5, 5), "first", "a"),
        ((5, 5), "second", "b"),
        ((1, 1), "", ""),
        ((MAX_ROW, MAX_COL), "Привет ✓", "Автор"),
    ]


def test_comments_list_is_new_but_objects_alias_the_records(book, sheet):
    sheet.add_comment(1, 1, "old", "me")
    listed = sheet.comments
    listed[0].text = "new"
    listed[0].author = "you"
    again = sheet.comments
    assert again is not listed and again[0] is not listed[0]
    assert (again[0].text, again[0].author) == ("new", "you")
    assert export(book)["comments"] == [{"row": 1, "column": 1, "author": "you", "text": "new"}]
    sheet.add_comment(2, 2, "later", "me")
    assert len(listed) == 1 and len(sheet.comments) == 2


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1, 1, 5, "me"), TypeError, "argument 'text': 'int' object cannot be cast as 'str'"),
        ((1, 1, "t", None), TypeError, "argument 'author': 'NoneType' object cannot be cast as 'str'"),
        ((-1, 1, "t", "me"), OverflowError, OUT_OF_RANGE),
        ((1, 65536, "t", "me"), OverflowError, OUT_OF_RANGE),
        (("1", 1, 5, None), TypeError, "argument 'row': "),
    ],
)
def test_add_comment_errors_add_nothing(sheet, args, exc, message):
    with pytest.raises(exc) as info:
        sheet.add_comment(*args)
    assert str(info.value).startswith(message)
    assert sheet.comments == []


def test_add_comment_lone_surrogate_adds_nothing(sheet):
    with pytest.raises(UnicodeEncodeError):
        sheet.add_comment(1, 1, "ok", "\ud800")
    assert sheet.comments == []


# --- exclusive use of the sheet handle ------------------------------------------


class Reenter:
    """An integer whose __index__ first runs a callback (once)."""

    def __init__(self, value, callback):
        self.value = value
        self.callback = callback

    def __index__(self):
        callback, self.callback = self.callback, None
        if callback is not None:
            callback()
        return self.value


@pytest.mark.parametrize(
    "inner",
    [
        lambda s: s.add_comment(1, 1, "inner", "me"),
        lambda s: s.add_merge_cells(9, 9, 9, 9),
    ],
)
def test_exclusive_member_refuses_reentry_from_argument_conversion(sheet, inner):
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        sheet.add_merge_cells(Reenter(1, lambda: inner(sheet)), 2, 3, 4)
    assert (sheet.merge_cells, sheet.comments) == ([], [])
    # the use ended with the failed call
    sheet.add_merge_cells(1, 2, 3, 4)
    assert sheet.merge_cells == [(1, 2, 3, 4)]


@pytest.mark.parametrize(
    "inner",
    [
        lambda s: s.max_row,
        lambda s: s.cell(1, 1),
        lambda s: s.name,
        lambda s: s.get_height_by_row(1),
        lambda s: s.comments,
        lambda s: repr(s),
    ],
)
def test_shared_member_inside_an_exclusive_use_is_refused(sheet, inner):
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        sheet.add_comment(Reenter(1, lambda: inner(sheet)), 2, "t", "a")
    assert (sheet.comments, sheet.cells) == ([], [])


def test_exclusive_member_inside_a_shared_use_is_refused(sheet):
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        sheet.cell(Reenter(1, lambda: sheet.add_comment(1, 1, "t", "a")), 1)
    assert (sheet.comments, sheet.cells) == ([], [])


def test_shared_uses_nest(sheet):
    cell = sheet.cell(Reenter(4, lambda: sheet.cell(2, 2, "inner")), 1, "outer")
    assert (cell.row, cell.value) == (4, "outer")
    assert contents(sheet) == [(2, 2, "inner"), (4, 1, "outer")]


def test_use_belongs_to_the_handle_not_the_record(book, sheet):
    other = book.get_sheet_index(0)
    sheet.add_merge_cells(Reenter(1, lambda: other.add_merge_cells(7, 7, 7, 7)), 2, 3, 4)
    assert sheet.merge_cells == [(7, 7, 7, 7), (1, 2, 3, 4)]


# --- Comment --------------------------------------------------------------------


@pytest.fixture
def comment(sheet):
    sheet.add_comment(3, 2, "note", "me")
    return sheet.comments[0]


def test_comment_setters_store_any_text(sheet, comment):
    comment.text = ""
    comment.author = "Автор ✓"
    (again,) = sheet.comments
    assert (again.text, again.author) == ("", "Автор ✓")


@pytest.mark.parametrize("attr", ["text", "author"])
@pytest.mark.parametrize("bad", [None, 1, b"x"])
def test_comment_setter_refuses_non_str(comment, attr, bad):
    with pytest.raises(TypeError) as info:
        setattr(comment, attr, bad)
    assert str(info.value) == f"argument 'val': '{type(bad).__qualname__}' object cannot be cast as 'str'"
    assert type(info.value.__cause__) is TypeError
    assert (comment.text, comment.author) == ("note", "me")


@pytest.mark.parametrize("attr", ["text", "author"])
def test_comment_delete_is_refused(comment, attr):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(comment, attr)
    assert (comment.text, comment.author) == ("note", "me")


@pytest.mark.parametrize("attr", ["row", "column", "coordinate"])
def test_comment_position_is_read_only(comment, attr):
    with pytest.raises(AttributeError):
        setattr(comment, attr, 5)
    assert comment.coordinate == (3, 2)


def test_comment_class(comment):
    assert repr(comment).startswith("<vorka.Comment object at 0x")
    assert type(comment) is _vorka.Comment
    with pytest.raises(TypeError):
        _vorka.Comment()
    with pytest.raises(AttributeError):
        comment.extra = 1
