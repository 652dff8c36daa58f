"""Book: its sheets, lookups, copies of sheets, and argument handling."""

import gc

import _vorka
import pytest
from conftest import OUT_OF_RANGE


@pytest.fixture
def book():
    return _vorka.Book()


def names(book):
    return [s.name for s in book.sheets]


def contents(sheet):
    return [(c.row, c.column, c.value) for c in sheet.cells]


# --- members --------------------------------------------------------------------


def test_new_book_is_empty(book):
    assert book.sheets == []
    assert repr(book) == "Book, sheets: 0"
    assert book.get_sheet_index(0) is None
    assert book.get_sheet_name("") is None


def test_add_sheet_appends_in_order_without_checks(book):
    first = book.add_sheet("Data")
    second = book.add_sheet("Data", "hidden")
    third = book.add_sheet(sheet_state="", name="")
    assert [(s.name, s.sheet_state) for s in (first, second, third)] == [
        ("Data", "visible"),
        ("Data", "hidden"),
        ("", ""),
    ]
    assert names(book) == ["Data", "Data", ""]
    assert repr(book) == "Book, sheets: 3"


def test_added_sheet_starts_with_the_initial_record(book):
    sheet = book.add_sheet("S")
    assert book.to_dict()["sheets"][0] == {
        "name": "S",
        "sheet_state": "visible",
        "merge_cells": [],
        "cells": [],
        "row_dimensions": {"default_height": 20.0},
        "column_dimensions": {"default_width": 22.5},
        "comments": [],
    }
    assert (sheet.max_row, sheet.comments, sheet.merge_cells) == (0, [], [])


def test_get_sheet_name_is_exact_and_returns_the_first(book):
    book.add_sheet("Data", "first")
    book.add_sheet("Data", "second")
    book.add_sheet("Итог")
    assert book.get_sheet_name("Data").sheet_state == "first"
    assert book.get_sheet_name(name="Итог").name == "Итог"
    for missing in ("data", "Data ", " Data", "Dat", "ИТОГ"):
        assert book.get_sheet_name(missing) is None


@pytest.mark.parametrize(
    "idx, expected", [(0, "a"), (2, "c"), (3, None), (-1, None), (-3, None), (2**31 - 1, None), (-(2**31), None)]
)
def test_get_sheet_index_does_not_count_from_the_end(book, idx, expected):
    for name in "abc":
        book.add_sheet(name)
    found = book.get_sheet_index(idx)
    assert (found.name if found else None) == expected


def test_every_lookup_gives_a_new_handle_over_the_same_record(book):
    added = book.add_sheet("S")
    handles = [book.get_sheet_index(0), book.get_sheet_name("S"), book.sheets[0]]
    assert all(h is not added for h in handles)
    assert handles[0] is not handles[1]
    added.cell(1, 1, "x")
    handles[0].name = "T"
    handles[1].set_height_row(2, 5.0)
    assert [(h.name, h.get_value_cell(1, 1), h.get_height_by_row(2)) for h in (added, *handles)] == [
        ("T", "x", 5.0)
    ] * 4


def test_sheets_list_is_a_new_list(book):
    book.add_sheet("a")
    listed = book.sheets
    book.add_sheet("b")
    assert len(listed) == 1 and len(book.sheets) == 2
    assert book.sheets is not book.sheets


def test_records_outlive_their_holders(book):
    book.add_sheet("kept").cell(1, 1, "v")
    gc.collect()
    assert book.get_sheet_index(0).get_value_cell(1, 1) == "v"
    sheet = book.get_sheet_index(0)
    del book
    gc.collect()
    assert (sheet.name, sheet.get_value_cell(1, 1)) == ("kept", "v")


# --- errors ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (
            lambda b: b.add_sheet("Data", None),
            TypeError,
            "argument 'sheet_state': 'NoneType' object cannot be cast as 'str'",
        ),
        (lambda b: b.add_sheet(5), TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
        (lambda b: b.add_sheet(None, 5), TypeError, "argument 'name': 'NoneType' object cannot be cast as 'str'"),
        (lambda b: b.add_sheet(), TypeError, "Book.add_sheet() missing 1 required positional argument: 'name'"),
        (
            lambda b: b.add_sheet("a", "b", "c"),
            TypeError,
            "Book.add_sheet() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda b: b.add_sheet("a", state="b"),
            TypeError,
            "Book.add_sheet() got an unexpected keyword argument 'state'",
        ),
        (lambda b: b.copy_sheet(None), TypeError, "argument 'sheet': 'NoneType' object cannot be cast as 'Sheet'"),
        (lambda b: b.copy_sheet(b), TypeError, "argument 'sheet': 'Book' object cannot be cast as 'Sheet'"),
        (
            lambda b: b.copy_sheet(_vorka.Book().add_sheet("x").cell(1, 1)),
            TypeError,
            "argument 'sheet': 'Cell' object cannot be cast as 'Sheet'",
        ),
        (lambda b: b.get_sheet_index(2**31), OverflowError, OUT_OF_RANGE),
        (lambda b: b.get_sheet_index(-(2**31) - 1), OverflowError, OUT_OF_RANGE),
        (lambda b: b.get_sheet_index("0"), TypeError, "argument 'idx': "),
        (lambda b: b.get_sheet_name(None), TypeError, "argument 'name': 'NoneType' object cannot be cast as 'str'"),
    ],
)
def test_failed_calls_change_nothing(book, call, exc, message):
    book.add_sheet("only")
    before = book.to_dict()
    with pytest.raises(exc) as info:
        call(book)
    assert str(info.value).startswith(message)
    assert book.to_dict() == before


def test_add_sheet_lone_surrogate_adds_nothing(book):
    with pytest.raises(UnicodeEncodeError):
        book.add_sheet("ok", "\udfff")
    assert book.sheets == []


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None,), {})])
def test_book_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        _vorka.Book(*args, **kwargs)


def test_book_class():
    with pytest.raises(TypeError):
        type("MyBook", (_vorka.Book,), {})
    assert _vorka.Book.__text_signature__ == "()"
    assert _vorka.Book.__doc__ is None
    with pytest.raises(AttributeError):
        _vorka.Book().extra = 1
    with pytest.raises(AttributeError):
        _vorka.Book().sheets = []


# --- copy_sheet -----------------------------------------------------------------


@pytest.fixture
def source(book):
    sheet = book.add_sheet("Source", "hidden")
    book.add_sheet("Second")
    sheet.cell(1, 1, "a")
    sheet.cell(2, 3, "5").style = "st"
    sheet.add_merge_cells(1, 2, 1, 3)
    sheet.add_comment(1, 1, "note", "me")
    sheet.set_height_row(1, 30.0)
    sheet.set_hidden_column(3, True)
    return sheet


def test_copy_names_count_the_sheets_before_it(book, source):
    first = book.copy_sheet(source)
    second = book.copy_sheet(sheet=source)
    assert (first.name, second.name) == ("Sheet 3", "Sheet 4")
    assert names(book) == ["Source", "Second", "Sheet 3", "Sheet 4"]


def test_copy_name_is_not_checked_against_existing_names(book):
    book.add_sheet("Sheet 2")
    original = book.add_sheet("Sheet 3")
    copy = book.copy_sheet(original)
    assert names(book) == ["Sheet 2", "Sheet 3", "Sheet 3"]
    assert book.get_sheet_index(2).name == copy.name == "Sheet 3"


def test_copy_takes_the_source_contents(book, source):
    copy = book.copy_sheet(source)
    exported = book.to_dict()["sheets"]
    assert exported[2] == {**exported[0], "name": "Sheet 3"}
    assert copy.sheet_state == "hidden"
    assert contents(copy) == [(1, 1, "a"), (2, 3, "5")]
    assert copy.cell(2, 3).style == "st"


def test_copy_shares_existing_cell_records(book, source):
    copy = book.copy_sheet(source)
    copy.cell(1, 1, "changed in copy")
    assert source.get_value_cell(1, 1) == "changed in copy"
    source.cell(2, 3).formula = "=A1"
    shared = copy.cell(2, 3)
    assert (shared.formula, shared.data_type) == ("=A1", "f")
    shared.hidden_value = "hv"
    assert source.cell(2, 3).hidden_value == "hv"


def test_copy_has_its_own_set_of_cells(book, source):
    copy = book.copy_sheet(source)
    copy.cell(9, 9, "copy only")
    source.cell(8, 8, "source only")
    assert contents(source) == [(1, 1, "a"), (2, 3, "5"), (8, 8, "source only")]
    assert contents(copy) == [(1, 1, "a"), (2, 3, "5"), (9, 9, "copy only")]
    copy.delete_cols(1, 1)
    assert [(c.row, c.column) for c in source.cells] == [(1, 1), (2, 2), (8, 8)]
    assert [(c.row, c.column) for c in copy.cells] == [(2, 2), (9, 8)]


def test_moved_shared_record_reports_the_new_coordinate_in_both_sheets(book, source):
    copy = book.copy_sheet(source)
    source.delete_rows(1, 1)
    assert contents(source) == [(1, 3, "5")]
    # the copy's map still holds the record under the old key; the record itself moved
    (cell,) = [c for c in copy.cells if c.value == "5"]
    assert (cell.row, cell.column) == (1, 3)
    assert copy.get_value_cell(2, 3) == "5"
    assert copy.get_value_cell(1, 1) == "a"


def test_copy_owns_its_dimensions_and_merges(book, source):
    copy = book.copy_sheet(source)
    assert (copy.get_height_by_row(1), copy.get_hidden_by_column(3)) == (30.0, True)
    copy.set_height_row(1, 99.0)
    copy.set_width_column(4, 1.0)
    source.set_hidden_column(3, False)
    copy.add_merge_cells(5, 5, 5, 5)
    source.add_merge_cells(6, 6, 6, 6)
    assert (source.get_height_by_row(1), source.get_width_by_column(4)) == (30.0, 22.5)
    assert copy.get_hidden_by_column(3) is True
    assert copy.merge_cells == [(1, 2, 1, 3), (5, 5, 5, 5)]
    assert source.merge_cells == [(1, 2, 1, 3), (6, 6, 6, 6)]


def test_copy_shares_comment_records_but_not_the_list(book, source):
    copy = book.copy_sheet(source)
    copy.comments[0].text = "edited"
    source.comments[0].author = "you"
    assert [(c.text, c.author) for c in source.comments] == [("edited", "you")]
    assert [(c.text, c.author) for c in copy.comments] == [("edited", "you")]
    copy.add_comment(2, 2, "copy only", "me")
    assert len(source.comments) == 1 and len(copy.comments) == 2


def test_copy_keeps_own_name_and_state(book, source):
    copy = book.copy_sheet(source)
    copy.name = "Renamed"
    copy.set_sheet_state("visible")
    assert (source.name, source.sheet_state) == ("Source", "hidden")


def test_copy_from_another_book_belongs_to_the_caller(book, source):
    other = _vorka.Book()
    other.add_sheet("x")
    copy = other.copy_sheet(source)
    assert copy.name == "Sheet 2"
    assert names(other) == ["x", "Sheet 2"]
    assert names(book) == ["Source", "Second"]
    copy.cell(1, 1, "across books")
    assert source.get_value_cell(1, 1) == "across books"


def test_copy_of_a_copy_and_of_an_empty_sheet(book):
    empty = book.add_sheet("E")
    c1 = book.copy_sheet(empty)
    c2 = book.copy_sheet(c1)
    assert names(book) == ["E", "Sheet 2", "Sheet 3"]
    assert (c2.cells, c2.merge_cells, c2.comments, c2.sheet_state) == ([], [], [], "visible")
