"""Real .xlsx files in both directions: the report writer that rebuilds a book
from its JSON document and writes it with vorka.xlsx, and the search of an
existing workbook through sheet sources and a Finder. openpyxl reads the files
back."""

import importlib.util
import json
import re
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import pytest

openpyxl = pytest.importorskip("openpyxl")

import vorka  # noqa: E402
import vorka.xlsx  # noqa: E402
from vorka import readable  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their module up while the class is made
    spec.loader.exec_module(module)
    return module


writer = load_example("json_to_xlsx")
reader = load_example("xlsx_search")


def run(script, *args, cwd=None):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def column_record(ws, col):
    """The column record covering col (a record may span several columns), or None."""
    for dim in ws.column_dimensions.values():
        if dim.min is not None and dim.min <= col <= dim.max:
            return dim
    return None


def column_dimension(ws, col):
    return column_record(ws, col) or ws.column_dimensions[openpyxl.utils.get_column_letter(col)]


def decode_escapes(text):
    """The format's own escapes (_xHHHH_), which openpyxl leaves in place."""
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


# --- the JSON document of the demo report as an .xlsx file -------------------------


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("demo")
    done = run("monthly_report.py", tmp / "report.json")
    assert done.returncode == 0, done.stderr
    done = run("json_to_xlsx.py", tmp / "report.json", tmp / "out" / "report.xlsx")
    assert done.returncode == 0, done.stderr
    assert "3 sheets" in done.stdout
    document = json.loads((tmp / "report.json").read_text(encoding="utf-8"))
    return document, openpyxl.load_workbook(tmp / "out" / "report.xlsx"), tmp / "out" / "report.xlsx"


def test_demo_sheet_names_and_states(demo):
    document, wb, _ = demo
    expected = [(s["name"], s["sheet_state"]) for s in document["sheets"]]
    assert expected == [("Sales", "visible"), ("Summary", "visible"), ("Sales (archive)", "hidden")]
    assert [(ws.title, ws.sheet_state) for ws in wb.worksheets] == expected
    assert wb.active.title == "Sales"


def kind_of(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int | float):
        return "number"
    return type(value).__name__


def test_demo_every_cell_keeps_its_typed_value(demo):
    document, wb, path = demo
    kinds = set()
    for sheet in document["sheets"]:
        ws = wb[sheet["name"]]
        for cell in sheet["cells"]:
            got = ws.cell(cell["row"], cell["column"]).value
            if cell["data_type"] == "f":
                expected = cell["formula"]
                kinds.add("formula")
            elif cell["data_type"] == "d":
                expected = datetime.fromisoformat(cell["value"])
            else:
                expected = cell["value"]
            assert (got, kind_of(got)) == (expected, kind_of(expected)), (sheet["name"], cell)
            kinds.add(kind_of(got))
    assert kinds == {"formula", "datetime", "number", "bool", "str"}
    # The integers of the document stay integers, the fractions floats.
    assert isinstance(wb["Sales"]["E2"].value, int)
    assert wb["Sales"]["F2"].value in (4.8, 12.5, 6.25, 3.1, 9.9)
    assert wb["Summary"]["D10"].value == "=SUM(D5:D9)"
    # Formulas keep the document's value as their stored result.
    cached = openpyxl.load_workbook(path, data_only=True)
    results = [
        (sheet["name"], cell["value"], cached[sheet["name"]].cell(cell["row"], cell["column"]).value)
        for sheet in document["sheets"]
        for cell in sheet["cells"]
        if cell["data_type"] == "f"
    ]
    assert len(results) == 1 + 4 + 1
    assert all(isinstance(got, int | float) and got == pytest.approx(value) for _, value, got in results)


def test_demo_merges_comments_and_styles(demo):
    document, wb, _ = demo
    for sheet in document["sheets"]:
        ws = wb[sheet["name"]]
        assert sorted(str(r) for r in ws.merged_cells.ranges) == sorted(
            f"{openpyxl.utils.get_column_letter(c1)}{r1}:{openpyxl.utils.get_column_letter(c2)}{r2}"
            for r1, r2, c1, c2 in sheet["merge_cells"]
        )
        comments = [
            (c.coordinate, c.comment.author, c.comment.text) for row in ws.iter_rows() for c in row if c.comment
        ]
        assert comments == [
            (vorka.get_letter_coordinate(c["row"], c["column"]), c["author"], c["text"]) for c in sheet["comments"]
        ]
    assert [str(r) for r in wb["Summary"].merged_cells.ranges] == ["A1:E1"]
    assert wb["Summary"]["D10"].comment.author == "report"
    summary, sales = wb["Summary"], wb["Sales"]
    title, header, total, plain = summary["A1"], summary["A4"], summary["A10"], summary["A5"]
    assert (title.style, title.font.b, title.font.sz) == ("title", True, 14)
    assert (header.style, header.font.b, header.fill.fgColor.rgb, header.border.bottom.style) == (
        "header",
        True,
        "FFDDEBF7",
        "thin",
    )
    assert (total.style, total.font.b, total.border.top.style) == ("total", True, "thin")
    assert (plain.style, plain.font.b) == ("Normal", False)
    # Ids without a look of their own are named styles without formats; a date
    # still shows as a date.
    amount, placed = sales["G2"], sales["B2"]
    assert (amount.style, amount.number_format, amount.font.b) == ("money", "General", False)
    assert (placed.style, placed.is_date) == ("date", True)


def test_demo_row_and_column_dimensions(demo):
    document, wb, _ = demo
    for sheet in document["sheets"]:
        ws = wb[sheet["name"]]
        for key, row in sheet["row_dimensions"].get("rows", {}).items():
            dim = ws.row_dimensions[int(key)]
            assert (dim.height, dim.hidden) == (row["height"], row["hidden"])
        for key, col in sheet["column_dimensions"]["columns"].items():
            dim = column_dimension(ws, int(key))
            assert (dim.width, dim.hidden) == (col["width"], col["hidden"]), (sheet["name"], key)
        assert ws.sheet_format.defaultRowHeight == 20.0
        assert ws.sheet_format.defaultColWidth == 22.5
    assert wb["Summary"].row_dimensions[1].height == 30.0
    assert column_dimension(wb["Sales"], 9).hidden is True
    assert column_dimension(wb["Sales"], 8).hidden is False


# --- what a book can hold and an .xlsx file cannot --------------------------------


@pytest.fixture
def awkward(tmp_path):
    """A book with hidden rows and everything the writer has to adjust."""
    book = vorka.Book()
    data = book.add_sheet("Data")
    data.cell(1, 1, "=1+1")  # a text, not a formula
    data.cell(1, 2).set_value_number(float("nan"))
    data.cell(1, 3, "x")
    data.cell(1, 3).formula = 'A1&"!"'  # a formula written without "="
    data.cell(2, 1).set_value_datetime(datetime(2024, 2, 29, 23, 59, 58, 250000))
    data.cell(2, 4, "bell\x07 rings")
    data.cell(2, 5).set_value_datetime(datetime(1899, 12, 31, 12, 0))  # before the file's dates
    data.cell(2, 6, "\U0001f600" * 20_000)  # two UTF-16 units each
    long_formula = data.cell(2, 7)
    long_formula.set_value_integer(7)
    long_formula.formula = "=" + "1+" * 16_383 + "1"
    data.cell(2, 8, "styled").style = "odd\x01id"
    data.cell(0, 1, "row zero")
    data.cell(1, 0, "column zero")
    data.set_height_row(3, 40.0)
    data.set_hidden_row(3, True)
    data.set_hidden_row(4, True)
    data.set_hidden_row(0, True)
    data.set_width_column(0, 5.0)
    data.set_height_row(5, 500.0)
    data.set_width_column(3, 300.0)
    data.set_width_column(5, -1.0)
    data.set_width_column(6, float("inf"))
    data.add_merge_cells(3, 2, 2, 1)  # given end before start
    data.add_merge_cells(2, 4, 2, 2)  # overlaps the range above
    data.add_merge_cells(0, 1, 1, 1)
    data.add_merge_cells(5, 5, 5, 5)  # a single cell
    data.add_comment(1, 1, "first", "ann")
    data.add_comment(1, 1, "second", "bob")
    data.add_comment(3, 2, "inside the merge", "ann")
    data.add_comment(0, 0, "nowhere", "ann")
    book.add_sheet("da/ta?", "veryHidden")
    book.add_sheet("DATA", "Hidden")
    book.add_sheet("", "someday")
    book.add_sheet("tab\there")
    result = writer.json_to_xlsx(book.to_dict(), tmp_path / "awkward.xlsx")
    return result, openpyxl.load_workbook(tmp_path / "awkward.xlsx")


def test_awkward_book_values_and_skips(awkward):
    result, wb = awkward
    ws = wb["Data"]
    assert (ws["A1"].value, ws["A1"].data_type) == ("=1+1", "s")
    assert ws["B1"].value is None
    assert ws["C1"].value == '=A1&"!"'
    assert ws["A2"].value == datetime(2024, 2, 29, 23, 59, 58, 250000)
    # Control characters are kept, escaped in the file.
    assert (ws["D2"].value, decode_escapes(ws["D2"].value)) == ("bell_x0007_ rings", "bell\x07 rings")
    assert (ws["E2"].value, ws["E2"].data_type) == ("1899-12-31T12:00:00", "s")
    # Cut to 32767 UTF-16 units without splitting a pair.
    assert ws["F2"].value == "\U0001f600" * 16_383
    assert ws["G2"].value == 7
    assert ws["H2"].style == "oddid"
    assert result.skipped == {"cells": 2, "merges": 3, "comments": 1, "rows": 1, "columns": 1, "formulas": 1}
    assert result.cells == 9


def test_awkward_book_layout(awkward):
    _, wb = awkward
    ws = wb["Data"]
    assert (ws.row_dimensions[3].height, ws.row_dimensions[3].hidden) == (40.0, True)
    assert ws.row_dimensions[4].hidden is True
    assert not ws.row_dimensions[2].hidden
    # Sizes past the format's limits are cut to them; unusable ones leave the default.
    assert ws.row_dimensions[5].height == 409.0
    assert column_dimension(ws, 3).width == 255.0
    assert column_record(ws, 5) is None and column_record(ws, 6) is None
    assert [str(r) for r in ws.merged_cells.ranges] == ["A2:B3"]
    assert (ws["A1"].comment.author, ws["A1"].comment.text) == ("ann, bob", "ann: first\nbob: second")
    assert (ws["A2"].comment.author, ws["A2"].comment.text) == ("ann", "inside the merge")


def test_awkward_book_sheet_names_and_states(awkward):
    _, wb = awkward
    assert [(ws.title, ws.sheet_state) for ws in wb.worksheets] == [
        ("Data", "visible"),
        ("da_ta_", "veryHidden"),
        ("DATA (2)", "hidden"),
        ("Sheet", "visible"),
        ("tabhere", "visible"),
    ]


@pytest.mark.parametrize(
    "sheets, states",
    [
        ([], [("Sheet", "visible")]),
        ([("a", "hidden"), ("b", "veryHidden")], [("a", "visible"), ("b", "veryHidden")]),
    ],
)
def test_a_workbook_always_has_a_visible_sheet(tmp_path, sheets, states):
    book = vorka.Book()
    for name, state in sheets:
        book.add_sheet(name, state)
    writer.json_to_xlsx(book.to_dict(), tmp_path / "out.xlsx")
    wb = openpyxl.load_workbook(tmp_path / "out.xlsx")
    assert [(ws.title, ws.sheet_state) for ws in wb.worksheets] == states


@pytest.mark.parametrize(
    "name, taken, title",
    [
        ("x" * 40, set(), "x" * 31),
        ("x" * 40, {"x" * 31}, "x" * 27 + " (2)"),
        ("Q1", {"q1", "q1 (2)"}, "Q1 (3)"),
        ("'quoted'", set(), "quoted"),
        ("a[1]:b*c\\d", set(), "a_1__b_c_d"),
        ("x" * 30 + "'yz", set(), "x" * 30),  # the cut leaves no apostrophe at the end
        ("\U0001f600" * 20, set(), "\U0001f600" * 15),  # 31 UTF-16 units at most
        ("\U0001f600" * 20, {"\U0001f600" * 15}, "\U0001f600" * 13 + " (2)"),
        ("ς", {"σ"}, "ς (2)"),  # names are compared case-folded
    ],
)
def test_sheet_titles(name, taken, title):
    assert writer.sheet_title(name, taken) == title
    assert title.casefold() in taken


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-03-01T10:00:00", datetime(2024, 3, 1, 10, 0, 0)),
        ("2024-03-01T10:00:00.250", datetime(2024, 3, 1, 10, 0, 0, 250000)),
        ("2024-03-01T10:00:00.123456789", datetime(2024, 3, 1, 10, 0, 0, 123456)),
        ("2016-12-31T23:59:60", datetime(2016, 12, 31, 23, 59, 59)),
        ("+10000-01-01T00:00:00", None),
        ("0000-01-01T00:00:00", None),
        ("2023-02-29T00:00:00", None),
        ("2024-03-01 10:00:00", None),
    ],
)
def test_parse_datetime(text, expected):
    assert writer.parse_datetime(text) == expected


def test_a_date_text_python_cannot_hold_stays_text(tmp_path):
    document = {
        "sheets": [
            {
                "name": "S",
                "sheet_state": "visible",
                "merge_cells": [],
                "comments": [],
                "cells": [
                    {"row": 1, "column": 1, "value": "-0001-01-01T00:00:00", "data_type": "d"},
                    {"row": 1, "column": 2, "value": "2024-01-01T00:00:00", "data_type": "s"},
                    # A book holds no text that reads as a number, so this one becomes one.
                    {"row": 1, "column": 3, "value": "12", "data_type": "s"},
                ],
                "row_dimensions": {"default_height": None},
                "column_dimensions": {"default_width": 22.5},
            }
        ]
    }
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    writer.json_to_xlsx(path, tmp_path / "out.xlsx")
    ws = openpyxl.load_workbook(tmp_path / "out.xlsx")["S"]
    assert [ws["A1"].value, ws["B1"].value, ws["C1"].value] == ["-0001-01-01T00:00:00", "2024-01-01T00:00:00", 12]


def test_cli_usage_error():
    done = run("json_to_xlsx.py", "only-one-argument")
    assert done.returncode == 2
    assert "usage" in done.stderr


# --- searching an existing .xlsx file -----------------------------------------------


def put(cell, value):
    """Sets a cell to a Python value through the setter of its type."""
    if isinstance(value, bool):
        cell.set_value_bool(value)
    elif isinstance(value, int):
        cell.set_value_integer(value)
    elif isinstance(value, float):
        cell.set_value_number(value)
    elif isinstance(value, datetime):
        cell.set_value_datetime(value)
    else:
        cell.value = value


@pytest.fixture
def workbook_file(tmp_path):
    """Orders with every kind of value, a formula with its computed value stored
    in the file (as a spreadsheet program would leave it), a merged title, and a
    hidden sheet with a named style."""
    book = vorka.Book()
    orders = book.add_sheet("Orders")
    rows = [
        ["Orders, March"],
        ["Product", "Placed", "Quantity", "Price", "Paid"],
        ["Кофе в зёрнах", datetime(2024, 3, 5, 10, 30), 3, 12.5, True],
        ["Чай зелёный", datetime(2024, 3, 6, 9, 0), 10, 4.8, False],
        ["кофе молотый", datetime(2024, 3, 7, 18, 15, 0, 500000), 2, 9.0, True],
        ["Total"],
    ]
    for r, values in enumerate(rows, start=1):
        for c, value in enumerate(values, start=1):
            put(orders.cell(r, c), value)
    orders.add_merge_cells(1, 1, 1, 5)
    total = orders.cell(6, 3)
    total.set_value_integer(15)
    total.formula = "=SUM(C3:C5)"
    orders.cell(9, 1, "=not a formula")
    notes = book.add_sheet("Notes", "hidden")
    notes.cell(2, 2, "Check the кофе prices").style = "remark"
    path = tmp_path / "orders.xlsx"
    vorka.xlsx.write(book, path, styles={"remark": {"italic": True}})
    return path


def test_sheet_sources_from_xlsx(workbook_file):
    orders, notes = reader.load_sheet_sources(workbook_file)
    assert (orders["name"], orders["sheet_state"], orders["merge_cells"]) == ("Orders", "visible", [[1, 1, 1, 5]])
    assert (notes["name"], notes["sheet_state"]) == ("Notes", "hidden")
    cells = {(c["row"], c["column"]): c for c in orders["cells"]}
    assert len(cells) == len(orders["cells"]) == 1 + 5 + 3 * 5 + 2 + 1
    assert cells[(3, 2)] == {
        "row": 3,
        "column": 2,
        "value": "2024-03-05 10:30:00",
        "formula": None,
        "data_type": "d",
        "style_id": None,
    }
    assert [cells[(3, col)]["value"] for col in (1, 3, 4, 5)] == ["Кофе в зёрнах", 3, 12.5, True]
    assert [cells[(3, col)]["data_type"] for col in (1, 3, 4, 5)] == ["s", "n", "n", "b"]
    assert cells[(6, 3)] == {
        "row": 6,
        "column": 3,
        "value": 15,
        "formula": "=SUM(C3:C5)",
        "data_type": "f",
        "style_id": None,
    }
    assert (cells[(9, 1)]["value"], cells[(9, 1)]["data_type"]) == ("=not a formula", "s")
    assert notes["cells"][0]["style_id"] == "remark"
    # Without the computed values the formula cell keeps its formula but has no value.
    uncached = reader.load_sheet_sources(workbook_file, cached_values=False)[0]
    formula = next(c for c in uncached["cells"] if c["data_type"] == "f")
    assert (formula["value"], formula["formula"]) == (None, "=SUM(C3:C5)")


def test_finder_over_an_xlsx_file(workbook_file):
    finder = reader.load_finder(workbook_file)
    assert [(s.name, s.sheet_state) for s in finder.sheets] == [("Orders", "visible"), ("Notes", "hidden")]
    assert [s.name for s in finder.get_sheets_without_names(["Orders"])] == ["Notes"]
    orders = finder.find_sheet_by_name("Orders")
    assert (orders.max_row, orders.max_column, orders.merge_cells) == (9, 5, [(1, 1, 1, 5)])

    coffee = orders.find_cells_by_regex("^кофе")
    assert [c.letter for c in coffee] == ["A3", "A5"]
    # The value look-ups follow the sheet's store order, which is unspecified.
    assert sorted(orders.find_values_by_col_rows(3, [c.row for c in coffee])) == ["2", "3"]
    assert sorted(orders.find_values_by_row_cols(4, [1, 3, 4, 5])) == sorted(["Чай зелёный", "10", "4.8", "false"])

    placed = orders.find_cell_by_coords(3, 2)
    assert (placed.value, placed.is_value_datetime) == ("2024-03-05 10:30:00", True)
    with_fraction = orders.find_cell_by_coords(5, 2)
    assert (with_fraction.value, with_fraction.is_value_datetime) == ("2024-03-07 18:15:00.500", False)
    assert orders.find_cell_by_letter("C3").is_value_integer
    assert orders.find_cell_by_letter("D3").is_value_numeric
    assert orders.find_cell_by_letter("D5").is_value_integer  # 9.0 reads as the integer 9
    assert [c.letter for c in orders.find_cells_by_str("true")] == ["E3", "E5"]
    assert orders.find_cell_by_str("total") is None  # text equality keeps case
    assert orders.find_cell_by_str("Total").letter == "A6"

    numbers = orders.find_cells_for_rows_by_regex(r"^\d+$", 3)
    assert [(c.letter, c.value) for c in numbers] == [("C3", "3"), ("C4", "10"), ("C5", "2"), ("C6", "15")]
    assert (numbers[-1].formula, numbers[-1].is_formula) == ("=SUM(C3:C5)", True)
    assert [c.value for c in orders.find_cells_between_regex("^product$", "^total$") if c.column == 3] == [
        "Quantity",
        "3",
        "10",
        "2",
        "15",
    ]

    text = orders.find_cell_by_regex("^=")
    assert (text.letter, text.is_formula) == ("A9", False)
    remark = finder.find_sheet_by_regex("^No").find_cell_by_regex("кофе")
    assert (remark.letter, remark.style) == ("B2", "remark")


@pytest.mark.parametrize(
    "pattern, options, found",
    [
        ("кофе", {}, ["Orders!A3", "Orders!A5", "Notes!B2"]),
        ("кофе", {"sheet_names": ["Notes"]}, ["Notes!B2"]),
        (" Кофе в зёрнах", {"exact": True}, ["Orders!A3"]),
        ("кофе в зёрнах", {"exact": True}, []),
        ("^15$", {}, ["Orders!C6"]),
    ],
)
def test_search(workbook_file, pattern, options, found):
    matches = reader.search(reader.load_finder(workbook_file), pattern, **options)
    assert [f"{m.sheet.name}!{m.cell.letter}" for m in matches] == found


@pytest.mark.parametrize(
    "args, code, lines",
    [
        (
            ["кофе"],
            0,
            [
                "Orders!A3: Кофе в зёрнах",
                "Orders!A5: кофе молотый",
                "Notes!B2: Check the кофе prices",
                "3 matching cells in 2 sheets",
            ],
        ),
        (["^total$", "--row"], 0, ["Orders!A6: Total", "    A6=Total | C6=15", "1 matching cells in 1 sheets"]),
        (["tea", "--sheet", "Orders"], 1, ["0 matching cells in 0 sheets"]),
        (["(unclosed"], 2, []),
    ],
)
def test_search_cli(workbook_file, args, code, lines):
    done = run("xlsx_search.py", workbook_file, *args)
    assert done.returncode == code, done.stderr
    assert done.stdout.splitlines() == lines
    if code == 2:
        assert "bad pattern" in done.stderr


def test_xlsx_from_a_document_searches_like_the_document(demo):
    # Both directions together: the demo's document and the .xlsx written from it give
    # the same cells to a Finder, formulas with their results, date-times apart (the
    # document writes them with a "T", which only the .xlsx reader turns back into
    # date-times).
    document, _, path = demo
    from_document = readable.Finder(
        [
            {**sheet, "cells": [{"formula": None, "style_id": None, **c} for c in sheet["cells"]]}
            for sheet in document["sheets"]
        ]
    )
    from_xlsx = reader.load_finder(path)
    for expected, got in zip(from_document.sheets, from_xlsx.sheets, strict=True):
        assert (got.name, got.sheet_state, got.merge_cells) == (
            expected.name,
            expected.sheet_state,
            expected.merge_cells,
        )

        def described(cells):
            return [(c.letter, c.data_type, c.formula, c.value, c.style) for c in cells]

        assert described(got.cells) == [
            (letter, code, formula, value.replace("T", " ") if code == "d" else value, style)
            for letter, code, formula, value, style in described(expected.cells)
        ]
    dates = from_xlsx.find_sheet_by_name("Sales").find_cells_range_cols(2, 2)[1:]
    assert len(dates) == 600 and all(c.is_value_datetime for c in dates)
