"""ReadableSheet and ReadableCell: read-only views over snapshots, their
attributes and representations, and the sheet searches over a snapshot."""

import gc

import _vorka
import pytest
from _vorka import readable
from conftest import OUT_OF_RANGE, cell_src, sheet_src

CELL_ATTRS = (
    "row",
    "column",
    "letter",
    "value",
    "formula",
    "style",
    "data_type",
    "is_formula",
    "is_value_bool",
    "is_value_numeric",
    "is_value_integer",
    "is_value_datetime",
    "is_value_empty",
)


def src(row, column, value=None, data_type=None, **fields):
    """A cell source with no data type unless one is given."""
    return cell_src(row, column, value, data_type, **fields)


def snapshot(cells=(), name="Data", state="visible", merges=None):
    (sheet,) = readable.Finder([sheet_src(name, state, merges, cells)]).sheets
    return sheet


def facts(cell):
    return tuple(getattr(cell, a) for a in CELL_ATTRS)


def coords(cells):
    return [(c.row, c.column) for c in cells]


# ---------------------------------------------------------------- attributes


def test_sheet_attributes_and_repr():
    sheet = snapshot(
        [src(2, 1, "x"), src(1, 2, "y"), src(1, 1, "")],
        name="Data",
        state="hidden",
        merges=[[1, 2, 1, 3], [5, 5, 2, 2]],
    )
    assert repr(sheet) == "ReadableSheet (Data) cells: 3"
    assert (sheet.name, sheet.sheet_state, sheet.max_row, sheet.max_column) == ("Data", "hidden", 2, 2)
    assert coords(sheet.cells) == [(1, 1), (1, 2), (2, 1)]
    assert [c.value for c in sheet.cells] == ["", "y", "x"]
    assert sheet.merge_cells == [(1, 2, 1, 3), (5, 5, 2, 2)]
    assert all(type(c) is readable.ReadableCell for c in sheet.cells)


def test_max_row_and_column_come_from_different_cells():
    sheet = snapshot([src(9, 1), src(1, 7), src(4294967295, 0)], name="")
    assert (sheet.max_row, sheet.max_column) == (4294967295, 7)
    assert repr(sheet) == "ReadableSheet () cells: 3"


def test_empty_snapshot():
    sheet = snapshot(name="Empty")
    assert repr(sheet) == "ReadableSheet (Empty) cells: 0"
    assert (sheet.max_row, sheet.max_column, sheet.cells, sheet.merge_cells) == (0, 0, [], [])
    assert sheet.get_value_cell(1, 1) == ""
    lists = [
        sheet.find_cells_by_str(""),
        sheet.find_cells_by_regex(""),
        sheet.find_cells_range_cols(0, 65535),
        sheet.find_cells_range_rows(0, 4294967295),
        sheet.find_cells_multi_regex("", ""),
        sheet.find_cells_between_regex("", ""),
        sheet.find_values_by_col_rows(1, [1]),
        sheet.find_values_by_row_cols(1, [1]),
        sheet.find_cells_for_cols_by_regex("", 9),
        sheet.find_cells_for_rows_by_regex("", 9),
        sheet.get_cells_by_range(),
    ]
    assert lists == [[]] * len(lists)
    singles = [
        sheet.find_cell_by_str(""),
        sheet.find_cell_by_regex(""),
        sheet.find_cell_by_coords(1, 1),
        sheet.find_cell_by_letter("A1"),
        sheet.find_value_by_coords(1, 1),
    ]
    assert singles == [None] * len(singles)


@pytest.mark.parametrize(
    "row, col, expected",
    [
        (3, 2, "ReadableCell, Coords: Coordinate { row: 3, column: 2 }"),
        (1, 1, "ReadableCell, Coords: Coordinate { row: 1, column: 1 }"),
        (0, 0, "ReadableCell, Coords: Coordinate { row: 0, column: 0 }"),
        (4294967295, 65535, "ReadableCell, Coords: Coordinate { row: 4294967295, column: 65535 }"),
    ],
)
def test_cell_repr(row, col, expected):
    (cell,) = snapshot([src(row, col, "x")]).cells
    assert repr(cell) == expected


@pytest.mark.parametrize(
    "text",
    [
        "abc",
        "42",
        "-7",
        "+8",
        "1.5",
        "1e3",
        "2147483648",
        "true",
        "FALSE",
        "2024-01-31 10:00:00",
        "2024-01-31",
        "",
        " 42",
        "NaN",
        "-inf",
        "Итого",
    ],
)
def test_cell_attributes_match_a_workbook_cell_with_the_same_value(text):
    sheet = _vorka.Book().add_sheet("S")
    cell = sheet.cell(4, 28, text)
    cell.style = "st1"
    (snap,) = snapshot([src(4, 28, text, data_type=None, style_id="st1")]).cells
    assert facts(snap)[:6] == facts(cell)[:6]
    assert facts(snap)[7:] == facts(cell)[7:]
    assert snap.letter == "AB4"


def test_formula_cell_attributes_match_a_workbook_cell():
    sheet = _vorka.Book().add_sheet("S")
    cell = sheet.cell(1, 1, "5")
    cell.formula = "=A2+1"
    (snap,) = snapshot([src(1, 1, "5", data_type="f", formula="=A2+1")]).cells
    assert facts(snap) == facts(cell)
    assert snap.is_formula is True


@pytest.mark.parametrize(
    "formula, data_type, is_formula",
    [("=A1", "f", True), ("=A1", "n", False), (None, "f", False), ("=A1", "F", False), ("", "f", True)],
)
def test_is_formula_needs_a_formula_and_the_exact_code(formula, data_type, is_formula):
    (cell,) = snapshot([src(1, 1, "1", data_type=data_type, formula=formula)]).cells
    assert cell.is_formula is is_formula


def test_cells_are_new_objects_over_shared_records_and_outlive_their_holders():
    finder = readable.Finder([sheet_src("D", "", cells=[src(5, 3, "1.5", style_id="s")])])
    sheet = finder.sheets[0]
    first, second = sheet.cells[0], sheet.cells[0]
    assert first is not second and first != second
    assert facts(first) == facts(second)
    found = sheet.find_cell_by_coords(5, 3)
    del finder, sheet
    gc.collect()
    assert facts(first) == facts(found) == (5, 3, "C5", "1.5", None, "s", "", False, False, True, False, False, False)


# ------------------------------------------------------------ read-only types


@pytest.mark.parametrize("attr", ["name", "sheet_state", "max_row", "max_column", "cells", "merge_cells"])
def test_sheet_attributes_cannot_be_set_or_deleted(attr):
    sheet = snapshot([src(1, 1, "x")])
    with pytest.raises(AttributeError):
        setattr(sheet, attr, getattr(sheet, attr))
    with pytest.raises(AttributeError):
        delattr(sheet, attr)
    with pytest.raises(AttributeError):
        sheet.extra = 1


@pytest.mark.parametrize("attr", CELL_ATTRS)
def test_cell_attributes_cannot_be_set(attr):
    (cell,) = snapshot([src(1, 1, "x")]).cells
    with pytest.raises(AttributeError):
        setattr(cell, attr, getattr(cell, attr))
    assert cell.value == "x"


def test_cell_has_no_writing_members_and_no_hidden_value():
    (cell,) = snapshot([src(1, 1, "x")]).cells
    for name in ("hidden_value", "set_value_number", "set_value_integer", "set_value_bool", "set_value_datetime"):
        assert not hasattr(cell, name), name


@pytest.mark.parametrize("cls", [readable.ReadableSheet, readable.ReadableCell], ids=lambda c: c.__name__)
def test_classes_are_neither_constructible_nor_subclassable(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "vorka.readable"


# ------------------------------------------------------------------ searches

CELLS = [
    (3, 1, "a"),
    (1, 4, "a"),
    (2, 2, "Start"),
    (1, 1, "b"),
    (5, 2, "End"),
    (4, 3, "A"),
    (2, 7, ""),
    (6, 1, "Start"),
    (7, 2, "tail"),
    (1, 2, "  a "),
    (5, 3, "5"),
    (3, 2, "5.0"),
]


@pytest.fixture(scope="module")
def pair():
    """The same cells as a workbook sheet and as a snapshot."""
    sheet = _vorka.Book().add_sheet("S")
    for row, col, value in CELLS:
        sheet.cell(row, col, value)
    return sheet, snapshot([src(r, c, v) for r, c, v in CELLS])


LIST_SEARCHES = {
    "str": lambda s: s.find_cells_by_str("a"),
    "str-number": lambda s: s.find_cells_by_str("5"),
    "regex": lambda s: s.find_cells_by_regex("^a$"),
    "regex-case": lambda s: s.find_cells_by_regex("(?-i)^a$"),
    "range-rows": lambda s: s.find_cells_range_rows(2, 4),
    "range-rows-empty": lambda s: s.find_cells_range_rows(4, 2),
    "range-cols": lambda s: s.find_cells_range_cols(2, 3),
    "multi": lambda s: s.find_cells_multi_regex("start", "end"),
    "between": lambda s: s.find_cells_between_regex("start", "end"),
    "between-open": lambda s: s.find_cells_between_regex("tail", "x"),
    "for-cols": lambda s: s.find_cells_for_cols_by_regex("a", 3),
    "for-rows": lambda s: s.find_cells_for_rows_by_regex("", 1),
    "range-default": lambda s: s.get_cells_by_range(),
    "range-row": lambda s: s.get_cells_by_range(start_row=2, end_row=2),
    "range-col": lambda s: s.get_cells_by_range(None, None, 2, 2),
}


@pytest.mark.parametrize("search", LIST_SEARCHES.values(), ids=LIST_SEARCHES.keys())
def test_list_searches_equal_the_workbook_sheet(pair, search):
    sheet, snap = pair
    expected = [(c.row, c.column, c.value) for c in search(sheet)]
    got = search(snap)
    assert [(c.row, c.column, c.value) for c in got] == expected
    assert coords(got) == sorted(coords(got))
    assert all(type(c) is readable.ReadableCell for c in got)


def test_single_searches_return_one_of_the_matches(pair):
    _, snap = pair
    assert coords([snap.find_cell_by_str("a")])[0] in {(3, 1), (1, 4), (1, 2)}
    assert coords([snap.find_cell_by_regex("^a$")])[0] in {(3, 1), (1, 4), (4, 3)}
    assert coords([snap.find_cell_by_letter("$c$4")]) == [(4, 3)]
    assert snap.find_cell_by_str("zz") is None
    assert snap.find_cell_by_regex("zz") is None
    assert snap.find_cell_by_letter("Z9") is None


def test_direct_lookups(pair):
    _, snap = pair
    cell = snap.find_cell_by_coords(5, 3)
    assert type(cell) is readable.ReadableCell and (cell.row, cell.column, cell.value) == (5, 3, "5")
    assert snap.find_cell_by_coords(3, 5) is None
    assert snap.find_value_by_coords(2, 7) == ""
    assert snap.find_value_by_coords(3, 2) == "5"
    assert snap.find_value_by_coords(7, 7) is None
    assert snap.get_value_cell(1, 2) == "  a "
    assert snap.get_value_cell(7, 7) == ""


def test_value_lookups_give_each_cell_once_in_some_order():
    snap = snapshot([src(3, 2, "three"), src(5, 2, "five"), src(5, 1, "x"), src(4, 2, "four")])
    assert sorted(snap.find_values_by_col_rows(2, [5, 3, 5])) == ["five", "three"]
    assert sorted(snap.find_values_by_row_cols(5, (2, 1, 2))) == ["five", "x"]
    assert snap.find_values_by_col_rows(2, []) == []
    assert snap.find_values_by_row_cols(row=5, cols=[1]) == ["x"]


def test_list_results_are_row_major_whatever_the_source_order():
    snap = snapshot([src(3, 1, "v"), src(1, 4, "v"), src(2, 9, "w")])
    assert coords(snap.find_cells_by_str("v")) == [(1, 4), (3, 1)]
    assert coords(snap.find_cells_by_regex("")) == [(1, 4), (2, 9), (3, 1)]


@pytest.mark.parametrize("cells", [[], [src(1, 1, "x")]], ids=["empty", "one"])
def test_search_errors(cells):
    snap = snapshot(cells)
    with pytest.raises(RuntimeError, match="^Parsing error at position 5: "):
        snap.find_cell_by_regex("(")
    with pytest.raises(RuntimeError) as before:
        snap.find_cells_between_regex("(", "[")
    with pytest.raises(RuntimeError) as alone:
        readable.find_cells_by_regex("(", [])
    assert str(before.value) == str(alone.value)
    with pytest.raises(ValueError, match="ABCD1"):
        snap.find_cell_by_letter("ABCD1")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.find_cell_by_coords(-1, 3), OverflowError, OUT_OF_RANGE),
        (lambda s: s.find_value_by_coords(1, 65536), OverflowError, OUT_OF_RANGE),
        (lambda s: s.get_value_cell(2**32, 1), OverflowError, OUT_OF_RANGE),
        (lambda s: s.get_cells_by_range(end_col=-1), OverflowError, OUT_OF_RANGE),
        (lambda s: s.find_values_by_row_cols(1, [1, 65536]), OverflowError, OUT_OF_RANGE),
        (lambda s: s.find_cells_by_str(None), TypeError, "argument 'value': 'NoneType' object cannot be cast as 'str'"),
        (
            lambda s: s.find_cells_multi_regex("a", 1),
            TypeError,
            "argument 'after_regex': 'int' object cannot be cast as 'str'",
        ),
        (
            lambda s: s.find_values_by_col_rows(1, 2),
            TypeError,
            "argument 'rows': 'int' object cannot be cast as 'Sequence'",
        ),
        (
            lambda s: s.find_cells_range_cols("1", -1),
            TypeError,
            "argument 'start_col': 'str' object cannot be interpreted as an integer",
        ),
        (
            lambda s: s.find_cell_by_coords(1),
            TypeError,
            "ReadableSheet.find_cell_by_coords() missing 1 required positional argument: 'col'",
        ),
        (
            lambda s: s.get_cells_by_range(1, 2, 3, 4, 5),
            TypeError,
            "ReadableSheet.get_cells_by_range() takes from 0 to 4 positional arguments but 5 were given",
        ),
        (
            lambda s: s.find_cells_by_regex(pattern="x"),
            TypeError,
            "ReadableSheet.find_cells_by_regex() got an unexpected keyword argument 'pattern'",
        ),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call(snapshot([src(1, 1, "x")]))
    assert str(err.value) == message


@pytest.mark.parametrize("rows", ["12", ""])
def test_text_is_not_a_list_of_rows(rows):
    with pytest.raises(TypeError, match="^argument 'rows': "):
        snapshot().find_values_by_col_rows(1, rows)
    with pytest.raises(TypeError, match="^argument 'cols': "):
        snapshot().find_values_by_row_cols(1, rows)
