"""The JSON document of a book (exact text, key order, value forms, escapes)
and its dictionary form through the host's json module."""

import json
import math
import os
import re
import sys
from datetime import datetime
from decimal import Decimal

import _vorka
import pytest
from hypothesis import given, settings, strategies as st

EXAMPLES = 30 if os.environ.get("VORKA_TEST_SANITIZE") else 300

EMPTY_PARTS = (
    '"merge_cells":[],"cells":[],"row_dimensions":{"default_height":20.0},'
    '"column_dimensions":{"default_width":22.5},"comments":[]'
)


@pytest.fixture
def book():
    return _vorka.Book()


@pytest.fixture
def sheet(book):
    return book.add_sheet("S")


def cells_text(book):
    """The exact text of the first sheet's "cells" array."""
    text = book.to_json()
    start = text.index('"cells":') + len('"cells":')
    end = text.index(',"row_dimensions":', start)
    return text[start:end]


def dims_text(book, key):
    """The exact text of the first sheet's "row_dimensions" or "column_dimensions" object."""
    text = book.to_json()
    start = text.index(f'"{key}":') + len(key) + 3
    end = text.index(',"column_dimensions":' if key == "row_dimensions" else ',"comments":', start)
    return text[start:end]


def cell_json(book):
    """The exact text of the single cell object of the first sheet."""
    text = cells_text(book)
    assert text.startswith("[") and text.endswith("]") and text.count('{"row":') == 1
    return text[1:-1]


def reference_number(x: float) -> str:
    """The document's number text for x, built from the shortest round-trip
    digits that Python's repr gives, independently of the module."""
    if not math.isfinite(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    _, digit_tuple, exp = Decimal(repr(abs(x))).as_tuple()
    digits = "".join(map(str, digit_tuple)).rstrip("0")
    exp += len("".join(map(str, digit_tuple))) - len(digits)
    digits = digits.lstrip("0")
    n = len(digits)
    e = exp + n - 1  # value = d.ddd * 10**e
    if -5 <= e <= 15 and e >= n - 1:
        body = digits + "0" * (e - n + 1) + ".0"
    elif 0 <= e <= 15:
        body = digits[: e + 1] + "." + digits[e + 1 :]
    elif -5 <= e <= -1:
        body = "0." + "0" * (-e - 1) + digits
    else:
        mantissa = digits[0] + ("." + digits[1:] if n > 1 else "")
        body = f"{mantissa}e{'+' if e >= 0 else '-'}{abs(e)}"
    return sign + body


# --- whole documents -------------------------------------------------------------


def test_empty_book_is_exactly_an_empty_sheet_list(book):
    assert book.to_json() == '{"sheets":[]}'
    assert book.to_dict() == {"sheets": []}


def test_single_text_cell_document(book, sheet):
    sheet.cell(1, 1, "a")
    assert book.to_json() == (
        '{"sheets":[{"name":"S","sheet_state":"visible","merge_cells":[],'
        '"cells":[{"row":1,"column":1,"value":"a","data_type":"s"}],'
        '"row_dimensions":{"default_height":20.0},"column_dimensions":{"default_width":22.5},'
        '"comments":[]}]}'
    )


def test_sheets_in_book_order_with_their_own_parts(book):
    book.add_sheet("First")
    book.add_sheet("Second", "hidden")
    book.copy_sheet(book.get_sheet_index(0))
    assert book.to_json() == (
        '{"sheets":['
        '{"name":"First","sheet_state":"visible",' + EMPTY_PARTS + "},"
        '{"name":"Second","sheet_state":"hidden",' + EMPTY_PARTS + "},"
        '{"name":"Sheet 3","sheet_state":"visible",' + EMPTY_PARTS + "}]}"
    )


def test_full_sheet_document(book, sheet):
    sheet.cell(2, 1, "Итого")
    sheet.cell(1, 2, "2.5")
    sheet.cell(1, 1)
    sheet.add_merge_cells(1, 1, 1, 3)
    sheet.set_height_row(3, 30.0)
    sheet.set_hidden_column(2, True)
    sheet.add_comment(3, 2, "note", "me")
    assert book.to_json() == (
        '{"sheets":[{"name":"S","sheet_state":"visible","merge_cells":[[1,1,1,3]],'
        '"cells":[{"row":1,"column":1,"value":null,"data_type":"s"},'
        '{"row":1,"column":2,"value":2.5,"data_type":"n"},'
        '{"row":2,"column":1,"value":"Итого","data_type":"s"}],'
        '"row_dimensions":{"rows":{"3":{"row_num":3,"height":30.0,"hidden":false,'
        '"collapsed":false,"level":0}},"default_height":20.0},'
        '"column_dimensions":{"columns":{"2":{"col_num":2,"width":22.5,"hidden":true,'
        '"collapsed":false,"level":0}},"default_width":22.5},'
        '"comments":[{"row":3,"column":2,"author":"me","text":"note"}]}]}'
    )


def test_document_reads_live_records(book, sheet):
    """Edits made through handles after creation show in the next export."""
    cell = sheet.cell(1, 1, "x")
    sheet.add_comment(1, 1, "old", "a")
    cell.value = "7"
    sheet.comments[0].text = "new"
    sheet.name = "Renamed"
    doc = book.to_dict()["sheets"][0]
    assert doc["name"] == "Renamed"
    assert doc["cells"] == [{"row": 1, "column": 1, "value": 7, "data_type": "n"}]
    assert doc["comments"] == [{"row": 1, "column": 1, "author": "a", "text": "new"}]


# --- cells -----------------------------------------------------------------------


def test_cells_sorted_by_row_then_column(book, sheet):
    for row, col in [(2, 1), (1, 2), (1, 1), (2, 0), (1, 65535), (0, 7), (4294967295, 0)]:
        sheet.cell(row, col)
    coords = [(c["row"], c["column"]) for c in book.to_dict()["sheets"][0]["cells"]]
    assert coords == [(0, 7), (1, 1), (1, 2), (1, 65535), (2, 0), (2, 1), (4294967295, 0)]


@pytest.mark.parametrize(
    "text, value",
    [
        ("", "null"),
        ("true", "true"),
        ("FALSE", "false"),
        ("-5", "-5"),
        ("2147483647", "2147483647"),
        ("-2147483648", "-2147483648"),
        ("2147483648", "2147483648.0"),
        ("2.0", "2.0"),
        ("1e16", "1e+16"),
        ("-0.0", "-0.0"),
        ("NaN", "null"),
        ("-inf", "null"),
        ("2024-01-31 10:00:00", '"2024-01-31T10:00:00"'),
        ("abc", '"abc"'),
        (" 42", '" 42"'),
    ],
)
def test_cell_value_forms(book, sheet, text, value):
    sheet.cell(1, 1).value = text
    code = sheet.cell(1, 1).data_type
    assert cell_json(book) == f'{{"row":1,"column":1,"value":{value},"data_type":"{code}"}}'


@pytest.mark.parametrize(
    "setter, arg, value, code",
    [
        ("set_value_integer", -5, "-5", "n"),
        ("set_value_integer", 0, "0", "n"),
        ("set_value_number", 2.0, "2.0", "n"),
        ("set_value_number", 1e16, "1e+16", "n"),
        ("set_value_number", -0.0, "-0.0", "n"),
        ("set_value_number", float("nan"), "null", "n"),
        ("set_value_number", float("inf"), "null", "n"),
        ("set_value_number", float("-inf"), "null", "n"),
        ("set_value_bool", True, "true", "b"),
        ("set_value_bool", False, "false", "b"),
    ],
)
def test_typed_setters(book, sheet, setter, arg, value, code):
    getattr(sheet.cell(1, 1), setter)(arg)
    assert cell_json(book) == f'{{"row":1,"column":1,"value":{value},"data_type":"{code}"}}'


@pytest.mark.parametrize(
    "moment, text",
    [
        (datetime(2024, 1, 31, 9, 5, 7), "2024-01-31T09:05:07"),
        (datetime(2024, 1, 31, 9, 5, 7, 250000), "2024-01-31T09:05:07.250"),
        (datetime(2024, 1, 31, 9, 5, 7, 1000), "2024-01-31T09:05:07.001"),
        (datetime(2024, 1, 31, 9, 5, 7, 123456), "2024-01-31T09:05:07.123456"),
        (datetime(2024, 1, 31, 9, 5, 7, 100), "2024-01-31T09:05:07.000100"),
        (datetime(1, 1, 1), "0001-01-01T00:00:00"),
        (datetime(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999"),
    ],
)
def test_datetime_iso_form(book, sheet, moment, text):
    sheet.cell(1, 1).set_value_datetime(moment)
    assert cell_json(book) == f'{{"row":1,"column":1,"value":"{text}","data_type":"d"}}'


def test_empty_cell_and_kept_value_with_code_s(book, sheet):
    """cell(r, c) without a value sets code "s" but keeps the stored value."""
    sheet.cell(5, 3)
    sheet.cell(6, 1, "7")
    sheet.cell(6, 1)
    assert cells_text(book) == (
        '[{"row":5,"column":3,"value":null,"data_type":"s"},{"row":6,"column":1,"value":7,"data_type":"s"}]'
    )


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({}, '"value":5,"data_type":"n"'),
        ({"formula": "=A1+1"}, '"value":5,"formula":"=A1+1","data_type":"f"'),
        ({"style": "st1"}, '"value":5,"data_type":"n","style_id":"st1"'),
        ({"hidden_value": ""}, '"value":5,"data_type":"n","hidden_value":""'),
        (
            {"formula": "", "style": "", "hidden_value": "h"},
            '"value":5,"formula":"","data_type":"f","style_id":"","hidden_value":"h"',
        ),
    ],
)
def test_optional_cell_keys_only_when_set(book, sheet, fields, expected):
    cell = sheet.cell(1, 1, "5")
    for name, text in fields.items():
        setattr(cell, name, text)
    assert cell_json(book) == '{"row":1,"column":1,' + expected + "}"


def test_formula_removed_by_value_leaves_no_key(book, sheet):
    cell = sheet.cell(1, 1, "5")
    cell.formula = "=B2"
    cell.value = "6"
    assert cell_json(book) == '{"row":1,"column":1,"value":6,"data_type":"n"}'


# --- strings ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, written",
    [
        ('say "hi"', r"say \"hi\""),
        ("back\\slash", r"back\\slash"),
        ("a\nb", r"a\nb"),
        ("\b\t\n\f\r", r"\b\t\n\f\r"),
        ("\x00\x01\x0b\x1f", r"\u0000\u0001\u000b\u001f"),
        ("\x1a", r"\u001a"),
        ("\x7f/", "\x7f/"),
        ("Итого ≥ 5 €", "Итого ≥ 5 €"),
        ("😀\U0010ffff", "😀\U0010ffff"),
    ],
)
def test_string_escapes(book, sheet, text, written):
    sheet.name = text
    sheet.cell(1, 1).value = "x" + text
    sheet.add_comment(1, 1, text, text)
    out = book.to_json()
    assert f'"name":"{written}"' in out
    assert f'"value":"x{written}"' in out
    assert f'"author":"{written}","text":"{written}"' in out


@pytest.mark.parametrize("attr, key", [("formula", "formula"), ("style", "style_id"), ("hidden_value", "hidden_value")])
def test_optional_texts_are_escaped(book, sheet, attr, key):
    setattr(sheet.cell(1, 1), attr, 'q"\\\x02é')
    assert f'"{key}":"q\\"\\\\\\u0002é"' in book.to_json()


@settings(max_examples=EXAMPLES, deadline=None)
@given(name=st.text(), state=st.text())
def test_any_text_is_written_as_the_json_string_of_it(name, state):
    book = _vorka.Book()
    book.add_sheet(name, state)
    expected_name = json.dumps(name, ensure_ascii=False)
    expected_state = json.dumps(state, ensure_ascii=False)
    assert book.to_json() == (
        f'{{"sheets":[{{"name":{expected_name},"sheet_state":{expected_state},' + EMPTY_PARTS + "}]}"
    )


@pytest.mark.parametrize("widest", ["a", "\xe9", "\u0416", "\U0001f600"])
def test_long_documents_of_every_character_width(widest):
    """Documents of many megabytes are built by another path than short ones;
    each width of str (ASCII, Latin-1, two and four bytes) comes out exact."""
    name = ("x" + widest) * 4_500_000
    book = _vorka.Book()
    book.add_sheet(name)
    assert book.to_json() == f'{{"sheets":[{{"name":"{name}","sheet_state":"visible",' + EMPTY_PARTS + "}]}"


@pytest.mark.parametrize("widest", ["a", "\xe9", "\u0416", "\U0001f600"])
def test_sheets_of_many_cells_in_every_character_width(widest):
    """A sheet of tens of thousands of cells is measured and written in blocks
    of cells, on several threads; the blocks join exactly in each width of str,
    with escapes, wider characters and optional keys at the edges of blocks."""
    book = _vorka.Book()
    sheet = book.add_sheet("S")
    expected = []
    for i in range(45_000):
        row, col = i // 7 + 1, i % 7 + 1
        value = f'v{widest * (i % 5)}"{i}\\' + "\n" * (i % 2)
        cell = sheet.cell(row, col, value)
        item = f'{{"row":{row},"column":{col},"value":{json.dumps(value, ensure_ascii=False)},"data_type":"s"'
        if i % 3 == 0:
            cell.style = f"s{widest}{i}"
            item += f',"style_id":"s{widest}{i}"'
        if i % 4 == 0:
            cell.hidden_value = f'h{i}"{widest}'
            item += ',"hidden_value":' + json.dumps(cell.hidden_value, ensure_ascii=False)
        expected.append(item + "}")
    assert book.to_json() == (
        '{"sheets":[{"name":"S","sheet_state":"visible","merge_cells":[],"cells":['
        + ",".join(expected)
        + '],"row_dimensions":{"default_height":20.0},'
        '"column_dimensions":{"default_width":22.5},"comments":[]}]}'
    )


# --- dimensions, merges, comments -------------------------------------------------


def test_row_dimension_record(book, sheet):
    sheet.set_height_row(3, 30.0)
    assert dims_text(book, "row_dimensions") == (
        '{"rows":{"3":{"row_num":3,"height":30.0,"hidden":false,"collapsed":false,"level":0}},"default_height":20.0}'
    )


def test_column_dimension_record(book, sheet):
    sheet.set_width_column(4, 12.25)
    sheet.set_hidden_column(4, True)
    assert dims_text(book, "column_dimensions") == (
        '{"columns":{"4":{"col_num":4,"width":12.25,"hidden":true,"collapsed":false,"level":0}},"default_width":22.5}'
    )


@pytest.mark.parametrize(
    "val, written",
    [
        (float("nan"), "null"),
        (float("inf"), "null"),
        (float("-inf"), "null"),
        (-0.0, "-0.0"),
        (15, "15.0"),
        (1e-7, "1e-7"),
        (-1.0, "-1.0"),
    ],
)
def test_dimension_numbers(book, sheet, val, written):
    sheet.set_height_row(1, val)
    sheet.set_width_column(1, val)
    assert f'"height":{written},' in book.to_json()
    assert f'"width":{written},' in book.to_json()


def test_many_dimension_records_as_unordered_maps(book, sheet):
    for n in (9, 1, 300, 0):
        sheet.set_hidden_row(n, True)
        sheet.set_width_column(n, float(n))
    dims = book.to_dict()["sheets"][0]
    assert dims["row_dimensions"]["rows"] == {
        str(n): {"row_num": n, "height": 20.0, "hidden": True, "collapsed": False, "level": 0} for n in (9, 1, 300, 0)
    }
    assert dims["column_dimensions"]["columns"] == {
        str(n): {"col_num": n, "width": float(n), "hidden": False, "collapsed": False, "level": 0}
        for n in (9, 1, 300, 0)
    }
    assert list(dims["row_dimensions"])[-1] == "default_height"


def test_merges_and_comments_in_insertion_order(book, sheet):
    sheet.add_merge_cells(1, 2, 1, 3)
    sheet.add_merge_cells(5, 1, 4, 2)
    sheet.add_merge_cells(1, 2, 1, 3)
    sheet.add_merge_cells(4294967295, 0, 65535, 0)
    sheet.add_comment(9, 1, "later", "b")
    sheet.add_comment(1, 1, "", "")
    sheet.add_comment(9, 1, "again", "b")
    text = book.to_json()
    assert '"merge_cells":[[1,2,1,3],[5,1,4,2],[1,2,1,3],[4294967295,0,65535,0]],' in text
    assert text.endswith(
        '"comments":[{"row":9,"column":1,"author":"b","text":"later"},'
        '{"row":1,"column":1,"author":"","text":""},'
        '{"row":9,"column":1,"author":"b","text":"again"}]}]}'
    )


# --- numbers ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, written",
    [
        (20.0, "20.0"),
        (1e15, "1000000000000000.0"),
        (123456789012345.0, "123456789012345.0"),
        (1234567890123456.0, "1234567890123456.0"),
        (1e16, "1e+16"),
        (1.5e16, "1.5e+16"),
        (12345678901234567.0, "1.2345678901234568e+16"),
        (1.234e33, "1.234e+33"),
        (12.34, "12.34"),
        (0.5, "0.5"),
        (999999999999999.9, "999999999999999.9"),
        (0.001234, "0.001234"),
        (0.00001, "0.00001"),
        (1.5e-5, "0.000015"),
        (1e-6, "1e-6"),
        (1.5e-7, "1.5e-7"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e+308"),
        (0.1 + 0.2, "0.30000000000000004"),
        (-12.5, "-12.5"),
        (-1e100, "-1e+100"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
    ],
)
def test_number_format_table(book, sheet, x, written):
    assert reference_number(x) == written  # the reference agrees with the fixed table
    sheet.cell(1, 1).set_value_number(x)
    assert cell_json(book) == f'{{"row":1,"column":1,"value":{written},"data_type":"n"}}'


finite = st.floats(allow_nan=False, allow_infinity=False)
# Values whose decimal exponent sits near the format's boundaries (-6..-4 and 14..17).
near_boundaries = st.builds(
    lambda mantissa, exp: mantissa * 10.0**exp,
    st.floats(min_value=1.0, max_value=10.0, exclude_max=True) | st.integers(1, 9999).map(float),
    st.sampled_from([-7, -6, -5, -4, -1, 0, 13, 14, 15, 16, 17]),
) | st.integers(-(10**17), 10**17).map(float)


@settings(max_examples=EXAMPLES, deadline=None)
@given(values=st.lists(finite | near_boundaries, min_size=1, max_size=40))
def test_numbers_match_the_shortest_digit_reference(values):
    book = _vorka.Book()
    sheet = book.add_sheet("N")
    for i, x in enumerate(values):
        sheet.cell(i + 1, 1).set_value_number(x)
        sheet.set_height_row(i + 1, x)
    text = book.to_json()
    expected_cells = ",".join(
        f'{{"row":{i + 1},"column":1,"value":{reference_number(x)},"data_type":"n"}}' for i, x in enumerate(values)
    )
    assert f'"cells":[{expected_cells}],' in text
    heights = dict(re.findall(r'"(\d+)":\{"row_num":\d+,"height":([^,]+),', text))
    assert heights == {str(i + 1): reference_number(x) for i, x in enumerate(values)}
    for cell, x in zip(json.loads(text)["sheets"][0]["cells"], values):
        assert cell["value"] == x  # reads back as the same double


# --- to_dict ---------------------------------------------------------------------


def test_to_dict_is_loads_of_to_json(book, sheet):
    sheet.cell(1, 1, "Итого")
    sheet.cell(2, 2).set_value_number(float("nan"))
    sheet.cell(3, 3).set_value_datetime(datetime(2024, 5, 6, 7, 8, 9))
    sheet.cell(3, 4).formula = "=SUM(A1:A2)"
    sheet.set_height_row(3, 30.0)
    sheet.set_width_column(12, 5.0)
    sheet.add_merge_cells(1, 1, 1, 4)
    sheet.add_comment(1, 1, "t", "a")
    book.add_sheet("Empty", "hidden")
    result = book.to_dict()
    assert result == json.loads(book.to_json())
    first = result["sheets"][0]
    assert list(first) == [
        "name",
        "sheet_state",
        "merge_cells",
        "cells",
        "row_dimensions",
        "column_dimensions",
        "comments",
    ]
    assert list(first["row_dimensions"]["rows"]) == ["3"]
    assert list(first["column_dimensions"]["columns"]) == ["12"]
    assert first["cells"][1]["value"] is None
    assert first["merge_cells"] == [[1, 1, 1, 4]]


class LoadsFailed(Exception):
    pass


def test_to_dict_looks_up_loads_on_every_call(book, sheet, monkeypatch):
    sheet.cell(1, 1, "a")
    assert book.to_dict()["sheets"][0]["name"] == "S"
    seen = []
    sentinel = object()

    def fake_loads(*args, **kwargs):
        seen.append((args, kwargs))
        return sentinel

    monkeypatch.setattr(json, "loads", fake_loads)
    assert book.to_dict() is sentinel
    assert seen == [((book.to_json(),), {})]
    monkeypatch.undo()
    assert book.to_dict()["sheets"][0]["name"] == "S"


def test_to_dict_passes_on_the_exception_of_loads(book, monkeypatch):
    error = LoadsFailed("broken")

    def failing_loads(text):
        raise error

    monkeypatch.setattr(json, "loads", failing_loads)
    with pytest.raises(LoadsFailed) as info:
        book.to_dict()
    assert info.value is error


def test_to_dict_passes_on_a_missing_loads(book, monkeypatch):
    monkeypatch.delattr(json, "loads")
    with pytest.raises(AttributeError, match="loads"):
        book.to_dict()


def test_to_dict_passes_on_a_failed_import(book, monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        book.to_dict()


@pytest.mark.parametrize("method", ["to_json", "to_dict"])
def test_exports_take_no_arguments(book, method):
    with pytest.raises(TypeError, match=re.escape(f"Book.{method}() takes 0 positional arguments but 1 was given")):
        getattr(book, method)(1)
    with pytest.raises(TypeError, match=re.escape(f"Book.{method}() got an unexpected keyword argument 'indent'")):
        getattr(book, method)(indent=1)
