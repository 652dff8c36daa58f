"""vorka.xlsx.write: what it writes, read back by independent readers, and
the inputs it refuses without writing anything."""

from __future__ import annotations

import datetime
import io
import math
import os
import re
import subprocess
import sys
import threading
import zipfile

import openpyxl
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from openpyxl.cell.cell import MergedCell

import vorka
import vorka.xlsx

python_calamine = pytest.importorskip("python_calamine")

GRID_ROWS, GRID_COLS = 1_048_576, 16_384


def written(book, **kwargs) -> bytes:
    out = io.BytesIO()
    vorka.xlsx.write(book, out, **kwargs)
    return out.getvalue()


def load(data: bytes) -> openpyxl.Workbook:
    return openpyxl.load_workbook(io.BytesIO(data))


def decode_escapes(text: str) -> str:
    """The format's own escapes (_xHHHH_), which openpyxl leaves in place."""
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


# ---------------------------------------------------------------- round trip

_probe = vorka.Book().add_sheet("probe").cell(1, 1)


def stays_text(text: str) -> bool:
    _probe.value = text
    return _probe.data_type == "s"


texts = st.text(
    alphabet=st.characters(blacklist_categories=("Cs",), blacklist_characters="_\r"), min_size=1, max_size=12
).filter(stays_text)
moments = st.datetimes(min_value=datetime.datetime(1900, 1, 1), max_value=datetime.datetime(9999, 12, 31, 23, 59, 59))


@st.composite
def values(draw):
    kind = draw(st.sampled_from(["text", "number", "integer", "bool", "datetime", "empty", "formula"]))
    if kind == "text":
        return kind, draw(texts)
    if kind == "number":
        return kind, draw(st.floats(allow_nan=False, allow_infinity=False, width=64).filter(lambda x: x != 0))
    if kind == "integer":
        return kind, draw(st.integers(-(2**31), 2**31 - 1))
    if kind == "bool":
        return kind, draw(st.booleans())
    if kind == "datetime":
        # The format keeps milliseconds.
        return kind, draw(moments).replace(microsecond=draw(st.integers(0, 999)) * 1000)
    if kind == "formula":
        return kind, (f"=SUM(A{draw(st.integers(1, 9))}:B9)", draw(st.integers(0, 99)))
    return kind, None


def put(sheet, row, col, kind, value):
    cell = sheet.cell(row, col)
    if kind == "text":
        cell.value = value
    elif kind == "number":
        cell.set_value_number(value)
    elif kind == "integer":
        cell.set_value_integer(value)
    elif kind == "bool":
        cell.set_value_bool(value)
    elif kind == "datetime":
        cell.set_value_datetime(value)
    elif kind == "formula":
        cell.set_value_integer(value[1])
        cell.formula = value[0]
    return cell


@st.composite
def books(draw):
    book = vorka.Book()
    expected = []
    names = draw(
        st.lists(
            st.text(alphabet="abcXYZ дж", min_size=1, max_size=8).map(str.strip).filter(bool),
            min_size=1,
            max_size=3,
            unique_by=str.casefold,
        )
    )
    states = draw(
        st.lists(st.sampled_from(["visible", "hidden", "veryHidden"]), min_size=len(names), max_size=len(names))
    )
    states[draw(st.integers(0, len(names) - 1))] = "visible"
    for name, state in zip(names, states):
        sheet = book.add_sheet(name, state)
        cells = draw(st.dictionaries(st.tuples(st.integers(1, 40), st.integers(1, 12)), values(), max_size=25))
        styled = {}
        for (r, c), (kind, value) in sorted(cells.items()):
            cell = put(sheet, r, c, kind, value)
            if draw(st.booleans()):
                # A style's number format wins over the date format: keep dates out of "money".
                cell.style = draw(
                    st.sampled_from(["head", "note"] if kind == "datetime" else ["money", "head", "note"])
                )
                styled[(r, c)] = cell.style
        for r in draw(st.sets(st.integers(1, 60), max_size=4)):
            sheet.set_height_row(r, draw(st.floats(0, 409).map(lambda h: round(h, 2))))
        for r in draw(st.sets(st.integers(1, 60), max_size=3)):
            sheet.set_hidden_row(r, True)
        for c in draw(st.sets(st.integers(1, 30), max_size=4)):
            sheet.set_width_column(c, draw(st.floats(0, 255).map(lambda w: round(w, 2))))
        for c in draw(st.sets(st.integers(1, 30), max_size=2)):
            sheet.set_hidden_column(c, True)
        # Disjoint merged ranges: one per band of rows.
        for band in draw(st.sets(st.integers(0, 9), max_size=3)):
            sheet.add_merge_cells(100 + 3 * band, 101 + 3 * band, 1, draw(st.integers(1, 5)))
        for r, c in draw(st.sets(st.tuples(st.integers(1, 50), st.integers(1, 20)), max_size=3)):
            sheet.add_comment(r, c, draw(texts), draw(texts))
        expected.append((sheet, cells, styled))
    return book, expected


def check_value(got, kind, value):
    if kind == "text":
        assert got == value
    elif kind == "number":
        assert float(got) == value
    elif kind == "integer":
        assert got == value and not isinstance(got, bool)
    elif kind == "bool":
        assert got is value
    elif kind == "datetime":
        assert got == value
    elif kind == "formula":
        assert got == value[0]
    else:
        assert got is None


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(books())
def test_round_trip_through_openpyxl(generated):
    book, expected = generated
    wb = load(written(book, styles={"money": {"num_format": "#,##0.00"}, "head": {"bold": True}}))
    assert wb.sheetnames == [s.name for s, _, _ in expected]
    for ws, (sheet, cells, styled) in zip(wb.worksheets, expected):
        assert ws.sheet_state == sheet.sheet_state
        # Empty cells are written too. openpyxl adds cells of its own for merged ranges (rows
        # 100 on here) and commented positions.
        noted = {(c.row, c.column) for c in sheet.comments}
        read = {k for k, v in ws._cells.items() if not isinstance(v, MergedCell) and k[0] < 100}
        assert read - noted == set(cells) - noted
        for (r, c), (kind, value) in cells.items():
            got = ws.cell(r, c)
            check_value(decode_escapes(got.value) if isinstance(got.value, str) else got.value, kind, value)
            assert got.style == styled.get((r, c), "Normal")
        assert sorted(str(m) for m in ws.merged_cells.ranges) == sorted(
            f"{vorka.get_letter_coordinate(a, c)}:{vorka.get_letter_coordinate(b, d)}"
            for a, b, c, d in sheet.merge_cells
        )
        for comment in sheet.comments:
            note = ws.cell(comment.row, comment.column).comment
            assert (decode_escapes(note.text), decode_escapes(note.author)) == (comment.text, comment.author)
        for r in range(1, 61):
            if sheet.get_height_by_row(r) != vorka.DEFAULT_ROW_HEIGHT or sheet.get_hidden_by_row(r):
                assert ws.row_dimensions[r].height == sheet.get_height_by_row(r)
                assert ws.row_dimensions[r].hidden == sheet.get_hidden_by_row(r)
        for c in range(1, 31):
            dim = ws.column_dimensions[vorka.column_number_to_letter(c)]
            if sheet.get_width_by_column(c) != vorka.DEFAULT_COLUMN_WIDTH or sheet.get_hidden_by_column(c):
                assert dim.width == sheet.get_width_by_column(c)
                assert dim.hidden == sheet.get_hidden_by_column(c)


@pytest.fixture
def report_book():
    book = vorka.Book()
    sheet = book.add_sheet("Отчёт")
    rows = [
        ["Region", "Amount", "Paid", "When"],
        ["North", "1250.50", "true", "2024-01-31 10:00:00"],
        ["Итого", "-7", "false", "1900-03-01 06:30:00"],
    ]
    for r, row in enumerate(rows, 1):
        for c, value in enumerate(row, 1):
            sheet.cell(r, c, value)
    sheet.cell(4, 1).set_value_number(float("nan"))
    sheet.cell(4, 2).set_value_number(float("-inf"))
    sheet.cell(5, 1).set_value_datetime(datetime.datetime(2024, 2, 29, 23, 59, 59, 999000))
    return book


def test_values_read_back_by_calamine(report_book):
    rows = (
        python_calamine.CalamineWorkbook.from_filelike(io.BytesIO(written(report_book)))
        .get_sheet_by_name("Отчёт")
        .to_python()
    )
    assert rows[:3] == [
        ["Region", "Amount", "Paid", "When"],
        ["North", 1250.5, True, datetime.datetime(2024, 1, 31, 10, 0)],
        ["Итого", -7, False, datetime.datetime(1900, 3, 1, 6, 30)],
    ]
    # Non-finite numbers are written as their text forms.
    assert rows[3][:2] == ["NaN", "-inf"]
    assert rows[4][0] == datetime.datetime(2024, 2, 29, 23, 59, 59, 999000)


def test_cell_references_at_the_edges_of_letters_and_digits():
    # One, two and three letters; one digit to the last row of the grid.
    positions = [(r, c) for r in (1, 9, 10, 99, 100, GRID_ROWS) for c in (1, 26, 27, 702, 703, GRID_COLS)]
    book = vorka.Book()
    sheet = book.add_sheet("S")
    for r, c in positions:
        sheet.cell(r, c, f"at {r} {c}")
    with zipfile.ZipFile(io.BytesIO(written(book))) as z:
        xml = z.read("xl/worksheets/sheet1.xml").decode()
    refs = re.findall(r'<c r="([A-Z]+[0-9]+)"', xml)
    assert refs == [vorka.get_letter_coordinate(r, c) for r, c in positions]


def test_shared_strings_are_unique_and_numbered_in_order_of_first_use():
    # Enough cells for many blocks per sheet, texts that repeat across blocks
    # and sheets, and thousands of long texts of one length that differ only
    # in the middle.
    book = vorka.Book()
    expected_cells = {}
    for s in range(3):
        sheet = book.add_sheet(f"S{s}")
        grid = []
        for r in range(1, 2_001):
            row = []
            for c in range(1, 21):
                k = r * 7 + c * 13 + s * 5
                if k % 3 == 0:
                    text = f"label {k % 97}"
                elif k % 3 == 1:
                    text = f"a long label {k % 4_999:04d} with the same end"
                else:
                    text = f"one-off {s} {r} {c}"
                sheet.cell(r, c, text)
                row.append(text)
            grid.append(row)
        expected_cells[f"S{s}"] = grid
    data = written(book)

    first_use = list(dict.fromkeys(t for grid in expected_cells.values() for row in grid for t in row))
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        sst = z.read("xl/sharedStrings.xml").decode()
    got = re.findall(r"<si><t(?: xml:space=\"preserve\")?>(.*?)</t></si>", sst)
    assert got == first_use
    assert f'count="{3 * 2_000 * 20}" uniqueCount="{len(first_use)}"' in sst

    workbook = python_calamine.CalamineWorkbook.from_filelike(io.BytesIO(data))
    for name, grid in expected_cells.items():
        assert workbook.get_sheet_by_name(name).to_python() == grid


@pytest.mark.parametrize(
    "text",
    [
        "a_x0041_b",
        "_x005F_",
        "_xABCD\r",
        "_x0041\x01",
        "_xFFFF\uffff",
        "line\r\nfeed",
        "\x01\x1f",
        "tab\there",
        "\ufffe\uffff",
        "  padded  ",
        "<&>\"'",
    ],
)
def test_every_text_reads_back_unchanged(text):
    book = vorka.Book()
    sheet = book.add_sheet("S")
    sheet.cell(1, 1).value = text
    sheet.add_comment(1, 1, text, text)
    data = written(book)
    calamine = python_calamine.CalamineWorkbook.from_filelike(io.BytesIO(data))
    assert calamine.get_sheet_by_name("S").to_python() == [[text]]
    note = load(data)["S"]["A1"].comment
    assert (decode_escapes(note.text), decode_escapes(note.author)) == (text, text)


def test_formula_keeps_cached_value_and_asks_for_recalculation():
    book = vorka.Book()
    sheet = book.add_sheet("S")
    sheet.cell(1, 1, "2")
    cell = sheet.cell(1, 2, "3")
    cell.formula = "=A1+1"
    data = written(book)
    assert load(data)["S"]["B1"].value == "=A1+1"
    cached = openpyxl.load_workbook(io.BytesIO(data), data_only=True)["S"]["B1"].value
    assert cached == 3
    assert b'fullCalcOnLoad="1"' in zipfile.ZipFile(io.BytesIO(data)).read("xl/workbook.xml")


@pytest.mark.parametrize("ids", [["Normal"], ["normal"], ["NORMAL", "Normal 1"]])
def test_a_style_id_named_like_the_default_style_keeps_its_own_name(ids):
    # Every workbook holds a default cell style, named "Normal" unless a style
    # id takes that name (ignoring case): two styles of one name made openpyxl
    # fail on the file and spreadsheet programs rename one of them.
    book = vorka.Book()
    sheet = book.add_sheet("S")
    for row, style in enumerate([*ids, "head"], start=1):
        sheet.cell(row, 1, "x").style = style
    sheet.cell(len(ids) + 2, 1, "plain")
    data = written(book, styles={ids[0]: {"italic": True}, "head": {"bold": True}})
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = re.findall(r'<cellStyle name="([^"]*)"', z.read("xl/styles.xml").decode())
    assert len({n.casefold() for n in names}) == len(names) == len(ids) + 2, names
    ws = load(data)["S"]
    assert [ws.cell(r, 1).style for r in range(1, len(ids) + 2)] == [*ids, "head"]
    assert (ws["A1"].font.i, ws.cell(len(ids) + 1, 1).font.b) == (True, True)
    back = vorka.xlsx.read(data).sheets[0]
    assert [back.cell(r, 1).style for r in range(1, len(ids) + 3)] == [*ids, "head", None]


def test_styles_become_named_styles_with_their_formats():
    book = vorka.Book()
    sheet = book.add_sheet("S")
    sheet.cell(1, 1, "Amount").style = "head"
    sheet.cell(2, 1, "12.5").style = "money"
    when = sheet.cell(3, 1, "2024-01-31 10:00:00")
    when.style = "head"
    sheet.cell(4, 1, "x").style = "plain"  # no formats given
    styles = {
        "head": {
            "bold": True,
            "font_color": "#112233",
            "fill_color": "#ffee00",
            "align": "center",
            "border": "thin",
            "font_size": 14,
        },
        "money": {"num_format": "#,##0.00", "italic": True, "wrap": True, "valign": "top"},
    }
    ws = load(written(book, styles=styles))["S"]
    head, money, date, plain = ws["A1"], ws["A2"], ws["A3"], ws["A4"]
    assert (head.style, money.style, date.style, plain.style) == ("head", "money", "head", "plain")
    assert head.font.b and head.font.sz == 14 and head.font.color.rgb == "FF112233"
    assert head.fill.fgColor.rgb == "FFFFEE00" and head.alignment.horizontal == "center"
    assert head.border.left.style == "thin"
    assert money.number_format == "#,##0.00" and money.font.i and money.alignment.wrap_text
    # A date keeps its style and still shows as a date.
    assert date.number_format == "yyyy-mm-dd hh:mm:ss" and date.font.b
    assert date.value == datetime.datetime(2024, 1, 31, 10, 0)


@pytest.mark.parametrize(
    "styles, message",
    [
        ({"s": {"colour": "#000000"}}, "style 's': unknown property 'colour'"),
        ({"s": {"bold": 1}}, "style 's': bold must be True or False"),
        ({"s": {"font_color": "red"}}, "style 's': font_color must be a color '#RRGGBB'"),
        ({"s": {"border": "wavy"}}, "style 's': border must be one of"),
        ({"s": {"align": "middle"}}, "style 's': align must be one of"),
        ({"s": {"valign": "left"}}, "style 's': valign must be one of"),
        ({"s": {"font_size": 0}}, "style 's': font_size must be from 1 to 409"),
        ({"s": {"font_size": "11"}}, "style 's': font_size must be a number"),
        ({"s": {"num_format": ""}}, "style 's': num_format must be a non-empty str"),
        ({"s": {"font_name": "x" * 32}}, "style 's': font_name must be at most 31"),
    ],
)
def test_bad_style_properties(tmp_path, styles, message):
    book = vorka.Book()
    book.add_sheet("S").cell(1, 1, "x").style = "s"
    target = tmp_path / "out.xlsx"
    with pytest.raises(ValueError, match=re.escape(message)):
        vorka.xlsx.write(book, target, styles=styles)
    assert not target.exists()


def _sheet(name="S", state="visible"):
    book = vorka.Book()
    return book, book.add_sheet(name, state)


def _bad_cell(row, col):
    book, sheet = _sheet()
    sheet.cell(row, col, "x")
    return book


def _merged(*ranges):
    book, sheet = _sheet()
    for r in ranges:
        sheet.add_merge_cells(*r)
    return book


def _named(*names):
    book = vorka.Book()
    for n in names:
        book.add_sheet(n)
    return book


def _with(action):
    book, sheet = _sheet()
    action(sheet)
    return book


BAD_BOOKS = [
    (lambda: _bad_cell(0, 1), "sheet 'S': cell (row 0, column 1) is outside the .xlsx grid"),
    (lambda: _bad_cell(GRID_ROWS + 1, 1), "sheet 'S': cell (row 1048577, column 1) is outside the .xlsx grid"),
    (lambda: _bad_cell(1, GRID_COLS + 1), "sheet 'S': cell (row 1, column 16385) is outside the .xlsx grid"),
    (lambda: _named(""), "sheet name '' is not allowed in .xlsx"),
    (lambda: _named("x" * 32), "longer than 31 characters"),
    (lambda: _named("a/b"), "sheet name 'a/b' is not allowed in .xlsx: it holds one of the characters"),
    (lambda: _named("'quoted"), "starts or ends with an apostrophe"),
    (lambda: _named("Итог", "ИТОГ"), "it repeats the name 'Итог' (names are compared ignoring case)"),
    (lambda: _sheet(state="gone")[0], "sheet 'S': unknown sheet state 'gone'"),
    (lambda: _sheet(state="hidden")[0], "no visible sheet"),
    (lambda: vorka.Book(), "no visible sheet"),
    (lambda: _merged((2, 1, 1, 1)), "sheet 'S': merged range A2:A1 is reversed"),
    (lambda: _merged((1, 3, 1, 3), (3, 4, 3, 5)), "sheet 'S': merged range C3:E4 overlaps A1:C3"),
    (lambda: _merged((1, 1, 1, GRID_COLS + 1)), "outside the .xlsx grid"),
    (lambda: _with(lambda s: s.cell(1, 1, "x" * 32_768)), "sheet 'S': cell A1: the text is longer than 32767"),
    (
        lambda: _with(lambda s: s.cell(1, 1).set_value_datetime(datetime.datetime(1899, 12, 31))),
        "sheet 'S': cell A1: the date is outside what .xlsx can hold",
    ),
    (lambda: _with(lambda s: s.set_height_row(0, 10.0)), "sheet 'S': row 0 is outside the .xlsx grid"),
    (lambda: _with(lambda s: s.set_height_row(3, math.nan)), "sheet 'S': row 3: height nan is outside 0 to 409"),
    (lambda: _with(lambda s: s.set_width_column(2, 256.0)), "sheet 'S': column 2: width 256.000000 is outside"),
    (
        lambda: _with(lambda s: (s.add_comment(2, 2, "a", "me"), s.add_comment(2, 2, "b", "me"))),
        "sheet 'S': comment on B2: a cell of an .xlsx sheet holds one comment at most",
    ),
    (lambda: _with(lambda s: setattr(s.cell(1, 1), "style", "bad\x01id")), "style id 'bad\x01id' holds a control"),
    (
        lambda: _with(lambda s: (setattr(s.cell(1, 1), "style", "Total"), setattr(s.cell(1, 2), "style", "TOTAL"))),
        "style id 'TOTAL' repeats the style id 'Total'",
    ),
]


@pytest.mark.parametrize("make, message", BAD_BOOKS)
def test_bad_books_write_nothing(tmp_path, make, message):
    book = make()
    target = tmp_path / "out.xlsx"
    with pytest.raises(ValueError, match=re.escape(message)):
        vorka.xlsx.write(book, target)
    assert os.listdir(tmp_path) == []
    stream = io.BytesIO()
    with pytest.raises(ValueError):
        vorka.xlsx.write(book, stream)
    assert stream.getvalue() == b""


def test_a_failed_write_leaves_the_old_file(tmp_path):
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"old")
    with pytest.raises(ValueError):
        vorka.xlsx.write(_bad_cell(0, 0), str(target))
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["out.xlsx"]


@pytest.mark.parametrize(
    "book, target, message",
    [
        (None, io.BytesIO(), "book must be a vorka.Book or a vorka.Service, not NoneType"),
        ("book", io.BytesIO(), "book must be a vorka.Book or a vorka.Service, not str"),
        (vorka.Book(), 42, "target must be a path or a binary file object with write(), not int"),
    ],
)
def test_bad_arguments(book, target, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        vorka.xlsx.write(book, target)


def test_targets_paths_and_services(tmp_path):
    class Report(vorka.Service):
        pass

    service = Report(None)
    service._add_sheet("Data").cell(1, 1, "x")
    for target in (tmp_path / "a.xlsx", str(tmp_path / "b.xlsx"), os.fsencode(tmp_path / "c.xlsx")):
        vorka.xlsx.write(service, target)
        assert load(open(target, "rb").read())["Data"]["A1"].value == "x"
    # A new file gets the permissions any new file gets.
    mask = os.umask(0)
    os.umask(mask)
    assert (tmp_path / "a.xlsx").stat().st_mode & 0o777 == 0o666 & ~mask
    assert sorted(os.listdir(tmp_path)) == ["a.xlsx", "b.xlsx", "c.xlsx"]


def test_a_path_gets_the_bytes_a_file_object_gets(tmp_path, report_book):
    # A path is written through a file descriptor, a file object through
    # bytes: both carry the same workbook, byte for byte (every part, a
    # sheet of many compressed pieces among them).
    sheet = report_book.add_sheet("Large")
    for r in range(1, 5_001):
        for c in range(1, 9):
            sheet.cell(r, c, f"text {r % 301} {c}" if c % 2 else str(r * c))
    sheet.cell(1, 1).style = "head"
    sheet.add_comment(1, 1, "a note", "Author")
    sheet.add_merge_cells(6_000, 6_001, 1, 2)
    styles = {"head": {"bold": True}}
    vorka.xlsx.write(report_book, tmp_path / "out.xlsx", styles=styles)
    assert (tmp_path / "out.xlsx").read_bytes() == written(report_book, styles=styles)


def test_os_errors_pass_through(tmp_path):
    book, sheet = _sheet()
    with pytest.raises(FileNotFoundError):
        vorka.xlsx.write(book, tmp_path / "missing" / "out.xlsx")
    # A book the format cannot hold is refused before the target is touched.
    with pytest.raises(ValueError):
        vorka.xlsx.write(_bad_cell(0, 0), tmp_path / "missing" / "out.xlsx")
    with pytest.raises(IsADirectoryError):
        vorka.xlsx.write(book, tmp_path)
    assert os.listdir(tmp_path) == []


def test_a_write_that_fails_midway_leaves_the_old_file(tmp_path):
    # The workbook goes to the file in native code: a write refused by the
    # file system (here the process's limit on file size) raises its OSError,
    # and neither the new file nor a part of it is left behind.
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"old")
    script = f"""
import errno, resource, signal, vorka, vorka.xlsx
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
book = vorka.Book()
sheet = book.add_sheet("S")
for r in range(1, 3001):
    sheet.cell(r, 1, f"text {{r}} " * 8)
resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, resource.RLIM_INFINITY))
try:
    vorka.xlsx.write(book, {str(target)!r})
except OSError as e:
    assert e.errno == errno.EFBIG, e
    print("refused")
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stdout.strip() == "refused", run.stderr
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["out.xlsx"]


def test_writers_of_the_book_wait_or_see_it_whole():
    book, sheet = _sheet()
    for r in range(1, 20_001):
        sheet.cell(r, 1, "before")
        sheet.cell(r, 2, str(r))
    stop = threading.Event()

    def scribble():
        while not stop.is_set():
            for r in range(1, 20_001, 97):
                sheet.cell(r, 1, "after")
                sheet.cell(r, 3, "new")

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        results = [written(book) for _ in range(5)]
    finally:
        stop.set()
        thread.join()
    for data in results:
        ws = load(data)["S"]
        assert {ws.cell(r, 1).value for r in range(1, 20_001)} <= {"before", "after"}
        assert all(ws.cell(r, 2).value == r for r in range(1, 20_001, 1000))
