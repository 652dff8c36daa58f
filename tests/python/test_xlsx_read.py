"""vorka.xlsx.read: files written by vorka, openpyxl and XlsxWriter, hand-made
parts for what those programs never write, and every kind of bad input."""

from __future__ import annotations

import datetime
import gc
import io
import random
import re
import resource
import struct
import zipfile
import zlib
from xml.sax.saxutils import quoteattr

import _vorka
import openpyxl
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from openpyxl.cell.cell import MergedCell

import vorka
import vorka.xlsx

xlsxwriter = pytest.importorskip("xlsxwriter")


def written(book, **kwargs) -> bytes:
    out = io.BytesIO()
    vorka.xlsx.write(book, out, **kwargs)
    return out.getvalue()


def cells_of(sheet_dict):
    return {(c["row"], c["column"]): c for c in sheet_dict["cells"]}


# ------------------------------------------------------------ hand-made files

MAIN = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def package(
    sheet_xml: str | None = None,
    *,
    strings: list[str] | None = None,
    styles: str | None = None,
    workbook_pr: str = "",
    extra: dict[str, bytes | str] | None = None,
    drop: tuple[str, ...] = (),
    method=zipfile.ZIP_DEFLATED,
) -> bytes:
    """A minimal workbook of one sheet named Data, with the given parts."""
    parts: dict[str, bytes | str] = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "_rels/.rels": f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/>'
        f"</Relationships>",
        "xl/workbook.xml": f'<workbook {MAIN} xmlns:r="{REL}">{workbook_pr}'
        f'<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
        f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
        f'<Relationship Id="rId3" Type="{REL}/styles" Target="/xl/styles.xml"/></Relationships>',
        "xl/sharedStrings.xml": f"<sst {MAIN}>" + "".join(f"<si><t>{s}</t></si>" for s in strings or []) + "</sst>",
        "xl/styles.xml": styles or f'<styleSheet {MAIN}><cellXfs><xf numFmtId="0" xfId="0"/></cellXfs></styleSheet>',
        "xl/worksheets/sheet1.xml": f"<worksheet {MAIN}><sheetData>{sheet_xml or ''}</sheetData></worksheet>",
    }
    parts.update(extra or {})
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in parts.items():
            if name not in drop:
                z.writestr(name, data)
    return out.getvalue()


# Large sheets are parsed in pieces on several workers; pieces of a few bytes
# cut every sheet of these tests at nearly every row.
TINY_PIECES = 16


def read_in_pieces(data: bytes):
    return _vorka._xlsx_read(data, False, TINY_PIECES)


def sheet_of(data: bytes):
    got = vorka.xlsx.read(data).to_dict()
    assert read_in_pieces(data).to_dict() == got
    return got["sheets"][0]


# ---------------------------------------------------------------- round trip

texts = st.one_of(
    st.text(st.characters(blacklist_categories=("Cs",)), max_size=20),
    st.sampled_from(
        [
            "007",
            "0630996510285",
            "TRUE",
            "1e5",
            "_x0041_",
            "a\r\nb",
            "\x01\x1f",
            "\uffff",
            "2024-01-02 03:04:05",
            " padded ",
            "x" * 40,
        ]
    ),
)
moments = st.datetimes(min_value=datetime.datetime(1900, 1, 1), max_value=datetime.datetime(9999, 12, 31, 23, 59, 59))


@st.composite
def cell_values(draw):
    kind = draw(st.sampled_from(["text", "number", "integer", "bool", "datetime", "empty"]))
    if kind == "text":
        return kind, draw(texts)
    if kind == "number":
        return kind, draw(st.floats(width=64))
    if kind == "integer":
        return kind, draw(st.integers(-(2**31), 2**31 - 1))
    if kind == "bool":
        return kind, draw(st.booleans())
    if kind == "datetime":
        return kind, draw(moments).replace(microsecond=draw(st.integers(0, 999)) * 1000)
    return kind, None


def put(cell, kind, value):
    {
        "text": cell.set_value_text,
        "number": cell.set_value_number,
        "integer": cell.set_value_integer,
        "bool": cell.set_value_bool,
        "datetime": cell.set_value_datetime,
        "empty": lambda v: None,
    }[kind](value)


@st.composite
def books(draw):
    book = vorka.Book()
    names = draw(
        st.lists(
            st.text(alphabet="abcXYZ дж_", min_size=1, max_size=8).map(str.strip).filter(bool),
            min_size=1,
            max_size=3,
            unique_by=str.casefold,
        )
    )
    states = [draw(st.sampled_from(["visible", "hidden", "veryHidden"])) for _ in names]
    states[0] = "visible"
    for name, state in zip(names, states):
        sheet = book.add_sheet(name, state)
        for (r, c), (kind, value) in draw(
            st.dictionaries(st.tuples(st.integers(1, 1048576), st.integers(1, 16384)), cell_values(), max_size=20)
        ).items():
            cell = sheet.cell(r, c)
            put(cell, kind, value)
            if draw(st.booleans()):
                cell.formula = "=" + draw(st.sampled_from(["A1+1", "SUM($A$1:B2)", '"x"&Sheet!C3', "NOW()"]))
            if draw(st.booleans()):
                # A style's number format wins over the date format: dates stay out of "money".
                styles = ["head", "Good style", "дата"] + (["money"] if kind != "datetime" else [])
                cell.style = draw(st.sampled_from(styles))
            if draw(st.booleans()):
                cell.hidden_value = "secret"
        for r in draw(st.sets(st.integers(1, 1048576), max_size=3)):
            sheet.set_height_row(r, draw(st.floats(0, 409).map(lambda h: round(h, 2))))
            sheet.set_hidden_row(r, draw(st.booleans()))
        for c in draw(st.sets(st.integers(1, 16384), max_size=3)):
            sheet.set_width_column(c, draw(st.floats(0, 255).map(lambda w: round(w, 2))))
            sheet.set_hidden_column(c, draw(st.booleans()))
        for band in draw(st.sets(st.integers(0, 9), max_size=3)):
            sheet.add_merge_cells(2000 + 3 * band, 2001 + 3 * band, 1, draw(st.integers(1, 5)))
        for r, c in draw(st.sets(st.tuples(st.integers(1, 50), st.integers(1, 20)), max_size=3)):
            sheet.add_comment(r, c, draw(texts), draw(texts))
    return book


def as_read_back(book):
    """What read(write(book)) gives back: no hidden values, data-type codes of the
    value's kind, non-finite numbers (null in to_dict) as their text."""
    book_dict = book.to_dict()
    for sheet, sheet_dict in zip(book.sheets, book_dict["sheets"]):
        for cell in sheet_dict["cells"]:
            cell.pop("hidden_value", None)
            record = sheet.cell(cell["row"], cell["column"])
            if cell["value"] is None and record.is_value_numeric:
                cell["value"] = record.value
            value = cell["value"]
            if "formula" in cell:
                cell["data_type"] = "f"
            elif isinstance(value, bool):
                cell["data_type"] = "b"
            elif isinstance(value, (int, float)):
                cell["data_type"] = "n"
            else:
                cell["data_type"] = "d" if cell["data_type"] == "d" and value is not None else "s"
    return book_dict


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(books())
def test_round_trip_with_the_writer(book):
    data = written(book, styles={"money": {"num_format": "#,##0.00"}})
    got = vorka.xlsx.read(data).to_dict()
    assert got == as_read_back(book)
    # The sheets' own scanner, expat and the scanner in pieces read the same.
    assert _vorka._xlsx_read(data, True).to_dict() == got
    assert read_in_pieces(data).to_dict() == got


def test_typed_setters_survive_the_round_trip():
    book = vorka.Book()
    sheet = book.add_sheet("Codes")
    sheet.cell(1, 1).set_value_text("04001")
    sheet.cell(1, 2, "04001")  # the text path converts it to a number
    got = cells_of(sheet_of(written(book)))
    assert (got[(1, 1)]["value"], got[(1, 1)]["data_type"]) == ("04001", "s")
    assert (got[(1, 2)]["value"], got[(1, 2)]["data_type"]) == (4001, "n")


# ------------------------------------------------------- files of other programs


def compare_with_openpyxl(data: bytes):
    """Every cell, merged range and comment of `data` as vorka reads it and as openpyxl reads it."""
    ours = vorka.xlsx.read(data).to_dict()["sheets"]
    assert _vorka._xlsx_read(data, True).to_dict()["sheets"] == ours
    assert read_in_pieces(data).to_dict()["sheets"] == ours
    formulas = openpyxl.load_workbook(io.BytesIO(data))
    values = openpyxl.load_workbook(io.BytesIO(data), data_only=True)
    assert [s["name"] for s in ours] == formulas.sheetnames
    for sheet, ws, wv in zip(ours, formulas.worksheets, values.worksheets):
        assert sheet["sheet_state"] == ws.sheet_state
        mine = cells_of(sheet)
        theirs = {k: c for k, c in ws._cells.items() if not isinstance(c, MergedCell)}
        for key, cell in theirs.items():
            got = mine.get(key)
            if cell.value is None:
                assert got is None or got["value"] is None
                continue
            expected = wv._cells[key].value
            if cell.data_type == "f":
                assert got["formula"] == (cell.value if isinstance(cell.value, str) else cell.value.text)
                assert got["data_type"] == "f"
            if isinstance(expected, datetime.datetime):
                assert datetime.datetime.fromisoformat(got["value"]) == expected, key
            elif isinstance(expected, (datetime.time, datetime.timedelta)):
                # A time of day or a duration under a day: our date part is the epoch's.
                moment = datetime.datetime.fromisoformat(got["value"])
                since_midnight = moment - moment.replace(hour=0, minute=0, second=0, microsecond=0)
                assert since_midnight == (
                    expected
                    if isinstance(expected, datetime.timedelta)
                    else datetime.datetime.combine(moment, expected) - moment.replace(hour=0)
                ), key
            elif isinstance(expected, bool):
                assert got["value"] is expected, key
            elif isinstance(expected, (int, float)):
                assert got["value"] == pytest.approx(expected, rel=1e-15), key
            elif expected is not None:
                assert got["value"] == str(expected), key
            if cell.comment is not None:
                note = next(n for n in sheet["comments"] if (n["row"], n["column"]) == key)
                assert (note["text"], note["author"]) == (cell.comment.text, cell.comment.author)
        assert sorted(map(tuple, sheet["merge_cells"])) == sorted(
            (r.min_row, r.max_row, r.min_col, r.max_col) for r in ws.merged_cells.ranges
        )
    return ours


def test_openpyxl_file_with_every_feature():
    from openpyxl.cell.rich_text import CellRichText, TextBlock
    from openpyxl.cell.text import InlineFont
    from openpyxl.comments import Comment
    from openpyxl.styles import NamedStyle
    from openpyxl.utils.datetime import CALENDAR_MAC_1904

    wb = openpyxl.Workbook()
    wb.epoch = CALENDAR_MAC_1904
    ws = wb.active
    ws.title = "Report"
    ws.append(["name", "when", "amount", "ok", "code"])
    ws.append(["Ann", datetime.datetime(2024, 2, 29, 13, 45, 30), 12.25, True, "007"])
    ws.append(["Bob", datetime.datetime(1904, 1, 2), -3, False, "0630996510285"])
    ws["B3"].number_format = 'dd/mm/yyyy "at" hh:mm'
    ws["C4"] = "=SUM(C2:C3)"
    ws["A5"] = CellRichText([TextBlock(InlineFont(b=True), "bold"), " and plain"])
    ws["A6"] = "=1/0"
    ws["C2"].number_format = '"d"0.00'  # a quoted d is no date token
    ws.merge_cells("A8:C9")
    ws["D2"].comment = Comment("check this", "Reviewer")
    ws.row_dimensions[3].height = 31.5
    ws.row_dimensions.group(5, 6, outline_level=2, hidden=True)
    ws.column_dimensions["B"].width = 19.5
    ws.column_dimensions.group("D", "E", outline_level=1, hidden=True)
    highlight = NamedStyle(name="highlight")
    wb.add_named_style(highlight)
    ws["E2"].style = "highlight"
    hidden = wb.create_sheet("Hidden")
    hidden.sheet_state = "hidden"
    hidden["A1"] = 1
    out = io.BytesIO()
    wb.save(out)
    data = out.getvalue()

    report, hidden_sheet = compare_with_openpyxl(data)
    got = cells_of(report)
    assert got[(2, 2)]["value"] == "2024-02-29T13:45:30"  # the 1904 date system
    assert got[(3, 2)] == {"row": 3, "column": 2, "value": "1904-01-02T00:00:00", "data_type": "d"}
    assert got[(2, 3)]["value"] == 12.25
    assert (got[(3, 3)]["value"], got[(3, 3)]["data_type"]) == (-3, "n")
    assert (got[(2, 5)]["value"], got[(2, 5)]["data_type"], got[(2, 5)]["style_id"]) == ("007", "s", "highlight")
    assert got[(5, 1)]["value"] == "bold and plain"
    assert (got[(4, 3)]["formula"], got[(4, 3)]["value"]) == ("=SUM(C2:C3)", None)
    rows = report["row_dimensions"]["rows"]
    assert rows["3"]["height"] == 31.5
    assert (rows["5"]["level"], rows["5"]["hidden"], rows["6"]["level"]) == (2, True, 2)
    cols = report["column_dimensions"]["columns"]
    assert cols["2"]["width"] == 19.5
    assert [(cols[c]["level"], cols[c]["hidden"]) for c in ("4", "5")] == [(1, True), (1, True)]
    assert report["comments"] == [{"row": 2, "column": 4, "text": "check this", "author": "Reviewer"}]
    assert hidden_sheet["sheet_state"] == "hidden"


@pytest.mark.parametrize("constant_memory", [False, True])  # shared strings / inline strings
def test_xlsxwriter_file_with_every_feature(constant_memory):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"constant_memory": constant_memory, "date_1904": constant_memory})
    ws = wb.add_worksheet("Data")
    bold = wb.add_format({"bold": True})
    dates = wb.add_format({"num_format": "[$-409]d-mmm-yy;@"})
    times = wb.add_format({"num_format": "[h]:mm:ss"})
    ws.write_row(0, 0, ["text", 1.5, 7, True])
    ws.write_comment(0, 0, "a note", {"author": "Checker"})
    ws.write_datetime(1, 0, datetime.datetime(2023, 12, 31, 23, 59, 59, 500000), dates)
    ws.write_number(1, 1, 0.75, times)
    ws.write_formula(1, 2, "=B1*2", None, 3)
    ws.write_formula(1, 3, "=1/0", None, "#DIV/0!")
    ws.write_formula(1, 4, '=A1&"x"', None, "textx")
    ws.write_rich_string(2, 0, bold, "rich ", "text")
    ws.write_string(3, 0, "=not a formula")
    ws.merge_range(4, 0, 5, 2, "merged", bold)
    ws.set_row(7, 40, None, {"level": 1, "hidden": True})
    ws.set_row(8, None, None, {"collapsed": True})
    ws.write(7, 0, "in a hidden row")
    ws.write(8, 0, "in a collapsed row")
    ws.set_column(5, 7, 30, None, {"level": 2})
    hidden = wb.add_worksheet("Secret")
    hidden.hide()
    wb.add_chart({"type": "line"})
    wb.close()
    data = out.getvalue()
    sheets = compare_with_openpyxl(data)
    assert [(s["name"], s["sheet_state"]) for s in sheets] == [("Data", "visible"), ("Secret", "hidden")]
    got = cells_of(sheets[0])
    assert got[(2, 1)]["value"] == "2023-12-31T23:59:59.500"
    assert got[(2, 2)]["value"] == ("1904-01-01T18:00:00" if constant_memory else "1899-12-30T18:00:00")
    assert [got[(2, c)]["value"] for c in (3, 4, 5)] == [3, "#DIV/0!", "textx"]
    assert got[(3, 1)]["value"] == "rich text"
    assert (got[(4, 1)]["value"], got[(4, 1)]["data_type"]) == ("=not a formula", "s")
    rows = sheets[0]["row_dimensions"]["rows"]
    height = openpyxl.load_workbook(io.BytesIO(data)).worksheets[0].row_dimensions[8].height
    assert (rows["8"]["height"], rows["8"]["level"], rows["8"]["hidden"], rows["9"]["collapsed"]) == (
        height,
        1,
        True,
        True,
    )
    assert sorted(sheets[0]["column_dimensions"]["columns"]) == ["6", "7", "8"]
    assert sheets[0]["comments"][0]["author"] == "Checker"


def test_times_of_day_and_zero_dates_of_another_program_are_written_back():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = datetime.time(13, 45, 30)  # h:mm:ss, serial 0.573...
    ws["A2"] = datetime.timedelta(hours=5)  # [h]:mm:ss, serial 0.208...
    ws["A3"] = 0
    ws["A3"].number_format = "yyyy-mm-dd"  # a date a formula left at zero
    out = io.BytesIO()
    wb.save(out)
    book = vorka.xlsx.read(out.getvalue())
    assert [c["value"] for c in book.to_dict()["sheets"][0]["cells"]] == [
        "1899-12-30T13:45:30",
        "1899-12-30T05:00:00",
        "1899-12-30T00:00:00",
    ]
    data = written(book)
    assert vorka.xlsx.read(data).to_dict() == book.to_dict()
    assert openpyxl.load_workbook(io.BytesIO(data)).active["A1"].value == datetime.time(13, 45, 30)


# ------------------------------------------------------------ what the format holds


def test_shared_formulas_are_expanded_with_shifted_references():
    sheet = sheet_of(
        package(
            '<row r="1"><c r="B1"><f t="shared" ref="B1:D3" si="0">A1*$C$1+SUM(A$1:$A1)+Other!A1+"A1"&amp;LOG10(A1)</f>'
            '<v>1</v></c><c r="C1"><f t="shared" si="0"/><v>2</v></c></row>'
            '<row r="3"><c r="D3"><f t="shared" si="0"/></c></row>'
            '<row r="4"><c r="A4"><f t="shared" ref="A4:A5" si="1">SUM(B:B)+ROW(2:2)+A1048576</f></c></row>'
            '<row r="5"><c r="A5"><f t="shared" si="1"/></c></row>'
        )
    )
    got = {k: c["formula"] for k, c in cells_of(sheet).items()}
    assert got[(1, 3)] == '=B1*$C$1+SUM(B$1:$A1)+Other!B1+"A1"&LOG10(B1)'
    assert got[(3, 4)] == '=C3*$C$1+SUM(C$1:$A3)+Other!C3+"A1"&LOG10(C3)'
    assert got[(5, 1)] == "=SUM(B:B)+ROW(3:3)+#REF!"
    assert cells_of(sheet)[(1, 3)]["value"] == 2


@pytest.mark.parametrize(
    "cell, value, code",
    [
        ('<c r="A1" t="s"><v>1</v></c>', "007", "s"),
        (
            '<c r="A1" t="inlineStr"><is><r><t>in</t></r><r><t xml:space="preserve">line </t></r>'
            "<rPh><t>phonetic</t></rPh></is></c>",
            "inline ",
            "s",
        ),
        ('<c r="A1" t="b"><v>1</v></c>', True, "b"),
        ('<c r="A1" t="e"><v>#N/A</v></c>', "#N/A", "s"),
        ('<c r="A1" t="str"><f>A2</f><v>a_x000D_b</v></c>', "a\rb", "f"),
        ('<c r="A1" t="d"><v>2024-05-06T07:08:09.125Z</v></c>', "2024-05-06T07:08:09.125", "d"),
        ('<c r="A1"><v>2147483648</v></c>', 2147483648.0, "n"),
        ('<c r="A1"><v>-2147483648</v></c>', -2147483648, "n"),
        ('<c r="A1"><v>1E+3</v></c>', 1000, "n"),
        ('<c r="A1"><v>-0</v></c>', -0.0, "n"),
        ('<c r="A1" s="7"/>', None, "s"),
        ('<c r="A1" t="d"><v>09:05:07.250</v></c>', "1899-12-30T09:05:07.250", "d"),
    ],
)
def test_values_are_stored_by_cell_type(cell, value, code):
    got = sheet_of(package(f'<row r="1">{cell}</row>', strings=["zero", "007"]))["cells"]
    assert len(got) == 1 and (got[0]["value"], got[0]["data_type"]) == (value, code)
    assert type(got[0]["value"]) is type(value)


def test_number_values_read_as_correctly_rounded_doubles():
    # Short decimals take a fast path; everything else the general one. Both
    # must give the double nearest the text, as float() does.
    rng = random.Random(7)
    texts = ["0", "-0", "0.1", "0.30000000000000004", "123456789012345", "1234567890123456", "9007199254740993"]
    texts += ["00012.50", "-999999999999999", "99999999999999.9", "2147483647", "-2147483649", "5.", ".5", "+1"]
    texts += ["4.35", "1e22", "8.589973e9", "0.000001", "12345678.12345678"]
    for _ in range(3_000):
        whole = str(rng.randrange(10 ** rng.randint(1, 17)))
        fraction = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 17)))
        texts.append(rng.choice(["", "-"]) + whole + ("." + fraction if fraction else ""))
    cells = "".join(f'<c r="A{i + 1}"><v>{t}</v></c>' for i, t in enumerate(texts))
    got = {c["row"]: c["value"] for c in sheet_of(package(f"<row>{cells}</row>"))["cells"]}
    for i, text in enumerate(texts):
        expected = float(text)
        value = got[i + 1]
        if expected.is_integer() and -(2**31) <= expected < 2**31 and not text.startswith("-0"):
            assert type(value) is int and value == expected, text
        else:
            assert type(value) is float and value.hex() == expected.hex(), text


@pytest.mark.parametrize(
    "code, is_date",
    [
        ("yyyy-mm-dd", True),
        ("[h]:mm:ss", True),
        ("mmm", True),
        ("h AM/PM", True),
        ("[$-409]d-mmm-yy;@", True),
        ("0.00", False),
        ('"days" 0', False),
        ("[Red]0", False),
        ("#,##0\\d", False),
        ("0_m", False),
        ("General", False),
    ],
)
def test_date_detection_from_custom_number_formats(code, is_date):
    attribute = quoteattr(code)
    styles = (
        f'<styleSheet {MAIN}><numFmts><numFmt numFmtId="170" formatCode={attribute}/></numFmts>'
        '<cellXfs><xf numFmtId="0"/><xf numFmtId="170"/><xf numFmtId="14"/><xf numFmtId="47"/></cellXfs></styleSheet>'
    )
    cells = cells_of(
        sheet_of(
            package(
                '<row r="1"><c r="A1" s="1"><v>45000.5</v></c><c r="B1" s="2"><v>1</v></c>'
                '<c r="C1" s="3"><v>0.25</v></c></row>',
                styles=styles,
            )
        )
    )
    assert cells[(1, 1)]["value"] == ("2023-03-15T12:00:00" if is_date else 45000.5)
    assert (cells[(1, 2)]["value"], cells[(1, 3)]["value"]) == ("1900-01-01T00:00:00", "1899-12-30T06:00:00")


@pytest.mark.parametrize("num_fmt_id", [*range(27, 37), *range(50, 59)])
def test_east_asian_built_in_date_formats_read_as_dates(num_fmt_id):
    # Files saved in Chinese, Japanese and Korean locales use these ids without a <numFmt> of their own.
    styles = f'<styleSheet {MAIN}><cellXfs><xf numFmtId="0"/><xf numFmtId="{num_fmt_id}"/></cellXfs></styleSheet>'
    cell = sheet_of(package('<row r="1"><c r="A1" s="1"><v>45000.5</v></c></row>', styles=styles))["cells"][0]
    assert (cell["value"], cell["data_type"]) == ("2023-03-15T12:00:00", "d")


def test_1904_date_system():
    styles = f'<styleSheet {MAIN}><cellXfs><xf numFmtId="0"/><xf numFmtId="22"/></cellXfs></styleSheet>'
    cells = cells_of(
        sheet_of(
            package(
                '<row><c s="1"><v>0</v></c><c s="1"><v>1461.75</v></c></row>',
                styles=styles,
                workbook_pr='<workbookPr date1904="1"/>',
            )
        )
    )
    assert (cells[(1, 1)]["value"], cells[(1, 2)]["value"]) == ("1904-01-01T00:00:00", "1908-01-01T18:00:00")


def test_cells_and_rows_without_references_are_placed_in_sequence():
    cells = cells_of(
        sheet_of(
            package(
                '<row><c><v>1</v></c><c><v>2</v></c><c r="E1"><v>3</v></c><c><v>4</v></c></row>'
                '<row r="7"/><row><c><v>5</v></c></row>'
            )
        )
    )
    assert sorted(cells) == [(1, 1), (1, 2), (1, 5), (1, 6), (8, 1)]


def test_named_styles_come_back_and_the_default_is_none():
    book = vorka.Book()
    sheet = book.add_sheet("S")
    for col, style in enumerate(["Normal", "head", "日付"], start=2):
        sheet.cell(1, col, "x").style = style
    sheet.cell(1, 1, "plain")
    cells = cells_of(sheet_of(written(book, styles={"head": {"bold": True}})))
    assert [cells[(1, c)].get("style_id") for c in range(1, 5)] == [None, "Normal", "head", "日付"]


def test_one_copy_of_a_shared_string_however_many_cells_hold_it():
    # 3,000 cells of one 1 MiB string would take 3 GiB with a copy per cell.
    big = "ab" * (1 << 19)
    rows = "".join(
        f'<row r="{r}">' + "".join('<c t="s"><v>0</v></c>' for _ in range(10)) + "</row>" for r in range(1, 301)
    )
    data = package(rows, strings=[big])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    book = vorka.xlsx.read(data)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 512 * 1024
    sheet = book.sheets[0]
    assert sheet.cell(300, 10).value == big
    sheet.cell(300, 10).set_value_text("changed")
    assert (sheet.cell(299, 10).value == big, sheet.cell(300, 10).value) == (True, "changed")


@pytest.mark.parametrize(
    "reader",
    [vorka.xlsx.read, read_in_pieces, lambda data: _vorka._xlsx_read(data, True)],
    ids=["whole", "pieces", "expat"],
)
def test_texts_of_a_read_sheet_outlive_their_neighbours_and_the_book(reader):
    # The texts of a read sheet are laid out together; each must stay whole
    # while anything holds its cell, whatever becomes of the others.
    texts = [f"строка {i:05d} " + "я" * (i % 40) for i in range(3000)] + ["д" * 2000, "_x0041_ и текст"]
    rows = "".join(
        f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>{t}</t></is></c></row>' for r, t in enumerate(texts, 1)
    )
    book = reader(package(rows))
    sheet = book.sheets[0]
    texts[-1] = "A и текст"
    kept = [sheet.cell(r, 1) for r in range(1, len(texts) + 1, 97)] + [sheet.cell(r, 1) for r in (3001, 3002)]
    for r in range(2, len(texts) + 1, 2):
        sheet.cell(r, 1).set_value_text("замена " * 3)
    assert sheet.cell(3, 1).value == texts[2]
    del sheet, book
    gc.collect()
    assert [c.value for c in kept] == [texts[c.row - 1] if c.row % 2 else "замена " * 3 for c in kept]


@pytest.mark.parametrize("kind", ["path", "pathlike", "bytes", "bytearray", "memoryview", "file"])
def test_sources(tmp_path, kind):
    data = package('<row r="1"><c r="A1"><v>5</v></c></row>')
    path = tmp_path / "s.xlsx"
    path.write_bytes(data)
    source = {
        "path": str(path),
        "pathlike": path,
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "file": io.BytesIO(data),
    }[kind]
    assert vorka.xlsx.read(source).sheets[0].cell(1, 1).value == "5"


@pytest.mark.parametrize("source", [None, 5, b"missing.xlsx".decode, io.StringIO("x")])
def test_sources_of_other_kinds_are_refused(source):
    with pytest.raises(TypeError):
        vorka.xlsx.read(source)


def test_chartsheets_are_skipped():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    wb.add_worksheet("First").write(0, 0, 1)
    chartsheet = wb.add_chartsheet("Chart")
    chart = wb.add_chart({"type": "bar"})
    chart.add_series({"values": "=First!$A$1:$A$1"})
    chartsheet.set_chart(chart)
    wb.add_worksheet("Last")
    wb.close()
    assert [s.name for s in vorka.xlsx.read(out.getvalue()).sheets] == ["First", "Last"]


# ------------------------------------------------------------------ bad input


def patched(data: bytes, old: bytes, new: bytes) -> bytes:
    assert data.count(old) >= 1
    return data.replace(old, new)


def stored_with_bad_crc() -> bytes:
    data = package('<row r="1"><c r="A1"><v>12345</v></c></row>', method=zipfile.ZIP_STORED)
    return patched(data, b"12345", b"12346")


def with_declared_size(size: int) -> bytes:
    """The sheet part claiming `size` uncompressed bytes in the central directory."""
    data = bytearray(package('<row r="1"><c r="A1"><v>1</v></c></row>'))
    name = b"xl/worksheets/sheet1.xml"
    at = data.rfind(b"PK\x01\x02", 0, data.rfind(name))
    struct.pack_into("<I", data, at + 24, size)
    return bytes(data)


BILLION_LAUGHS = (
    '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;">]>'
    f'<worksheet {MAIN}><sheetData><row><c t="inlineStr"><is><t>&lol2;</t></is></c></row></sheetData>'
    "</worksheet>"
)
EXTERNAL = (
    '<?xml version="1.0"?><!DOCTYPE w [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
    f'<worksheet {MAIN}><sheetData><row><c t="inlineStr"><is><t>&e;</t></is></c></row></sheetData></worksheet>'
)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"just some text", "not an .xlsx file: not a ZIP container"),
        (package("")[:300], "truncated or damaged"),
        (stored_with_bad_crc(), "part xl/worksheets/sheet1.xml: CRC mismatch"),
        (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(600), "encrypted or legacy .xls workbook: not supported"),
        (
            package(
                extra={
                    "_rels/.rels": f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                    f'relationships"><Relationship Id="rId1" Type="{REL}/officeDocument" '
                    f'Target="xl/workbook.bin"/></Relationships>'
                }
            ),
            "binary .xlsb workbook: not supported",
        ),
        (package(drop=("xl/workbook.xml",)), "missing workbook part xl/workbook.xml"),
        (package(drop=("xl/worksheets/sheet1.xml",)), "missing part xl/worksheets/sheet1.xml"),
        (package('<row r="1"><c r="A1"><v>1</v></row>'), "part xl/worksheets/sheet1.xml: malformed XML"),
        (package(extra={"xl/worksheets/sheet1.xml": BILLION_LAUGHS}), "DOCTYPE declarations are not allowed"),
        (package(extra={"xl/worksheets/sheet1.xml": EXTERNAL}), "DOCTYPE declarations are not allowed"),
        (
            package(extra={"xl/sharedStrings.xml": '<!DOCTYPE sst [<!ENTITY a "b">]><sst/>'}),
            "part xl/sharedStrings.xml: DOCTYPE declarations are not allowed",
        ),
        (
            package('<row r="1"><c r="B1" t="s"><v>2</v></c></row>', strings=["a", "b"]),
            "sheet 'Data', part xl/worksheets/sheet1.xml: cell B1: shared string index 2 is out of range",
        ),
        (package('<row r="1"><c r="XFE1"><v>1</v></c></row>'), "cell reference 'XFE1' is outside the grid"),
        (package('<row r="1048577"><c><v>1</v></c></row>'), "row number 1048577 is outside the grid"),
        (package('<row r="1"><c r="A1"><v>x1</v></c></row>'), "cell A1: 'x1' is not a number"),
        (with_declared_size(0xFFFFFFF0), "exceeds the decompression limits"),
        (with_declared_size(5), "inflates beyond its declared size"),
    ],
)
def test_bad_input_raises_a_clear_value_error(data, message):
    with pytest.raises(ValueError) as info:
        vorka.xlsx.read(data)
    assert message in str(info.value)
    with pytest.raises(ValueError) as in_pieces:
        read_in_pieces(data)
    assert str(in_pieces.value) == str(info.value)


@pytest.mark.parametrize("method", [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED])
def test_parts_that_open_with_a_byte_order_mark_read_as_without_one(method):
    rows = "".join(
        f'<row r="{r}"><c r="A{r}" t="s"><v>{r % 2}</v></c><c r="B{r}"><v>{r}.5</v></c></row>' for r in range(1, 300)
    )
    strings = ["один", "two"]
    plain = package(rows, strings=strings, method=method)
    marked = package(
        strings=strings,
        method=method,
        extra={
            "xl/worksheets/sheet1.xml": f"\ufeff<worksheet {MAIN}><sheetData>{rows}</sheetData></worksheet>".encode(),
            "xl/sharedStrings.xml": f"\ufeff<sst {MAIN}><si><t>один</t></si><si><t>two</t></si></sst>".encode(),
        },
    )
    assert sheet_of(marked) == sheet_of(plain)
    assert len(sheet_of(plain)["cells"]) == 2 * 299


SHEET_HEAD = f"<worksheet {MAIN}><sheetData>".encode()
SHEET_TAIL = b"</sheetData></worksheet>"


@pytest.mark.parametrize(
    "sheet",
    [
        SHEET_HEAD + '<row><c t="inlineStr"><is><t>\xff</t></is></c></row>'.encode("latin-1") + SHEET_TAIL,  # not UTF-8
        SHEET_HEAD + b'<row><c t="inlineStr"><is><t>&nbsp;</t></is></c></row>' + SHEET_TAIL,  # an undefined entity
        SHEET_HEAD + b'<row><c t="inlineStr"><is><t>&#1;</t></is></c></row>' + SHEET_TAIL,  # a character XML excludes
        SHEET_HEAD + b'<row><c t="inlineStr"><is><t>\x01</t></is></c></row>' + SHEET_TAIL,
        SHEET_HEAD + b'<row><c r="A1" r2=A2><v>1</v></c></row>' + SHEET_TAIL,  # a value without quotes
        SHEET_HEAD + b'<row><c 1r="A1"><v>1</v></c></row>' + SHEET_TAIL,  # a name starting with a digit
        SHEET_HEAD + b'<row><c r="A1" r="B1"><v>1</v></c></row>' + SHEET_TAIL,  # an attribute given twice
        SHEET_HEAD + b'<row r="1" x:a="1" x:a="2"/>' + SHEET_TAIL,
        SHEET_HEAD + SHEET_TAIL + b"<worksheet/>",  # a second root element
        SHEET_HEAD + b"<row><c><v>1</v></c>",  # cut off
    ],
)
def test_malformed_sheet_xml(sheet):
    data = package(extra={"xl/worksheets/sheet1.xml": sheet})
    with pytest.raises(ValueError, match=r"part xl/worksheets/sheet1\.xml: malformed XML") as info:
        vorka.xlsx.read(data)
    with pytest.raises(ValueError) as in_pieces:
        read_in_pieces(data)
    assert str(in_pieces.value) == str(info.value)


@pytest.mark.parametrize(
    "rows",
    [
        # "<row" in a comment and in a CDATA section: no piece may end there.
        '<row r="1"><c r="A1"><v>1</v></c></row><!-- <row r="7"><c r="A7"><v>7</v></c></row> -->'
        '<row r="2"><c r="A2"><v>2</v></c></row>',
        '<row r="1"><c r="A1" t="inlineStr"><is><t><![CDATA[x</row>\n<row r="5">]]></t></is></c></row>'
        '<row r="2"><c r="A2"><v>2</v></c></row>',
        # A cell given twice, in rows far apart: the later one stays.
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c></row>'
        '<row r="1"><c r="A1"><v>3</v></c></row>',
        # Rows without numbers follow the numbered ones; cells without references follow each other.
        '<row r="4" ht="30" customHeight="1"><c r="B4"><v>1</v></c></row>\n<row><c><v>2</v></c><c><v>3</v></c></row>'
        '<row r="9" hidden="1"><c r="C9"><f t="shared" si="0" ref="C9:C12">A9+1</f><v>1</v></c></row>'
        '<row r="12"><c r="C12"><f t="shared" si="0"/></c></row>',
    ],
)
def test_sheets_read_in_pieces_as_in_one(rows):
    data = package(rows)
    assert read_in_pieces(data).to_dict() == vorka.xlsx.read(data).to_dict()
    assert read_in_pieces(data).to_dict() == _vorka._xlsx_read(data, True).to_dict()


# The scanner takes cells of the common shapes whole; every other shape goes
# through its ordinary path. Both must read as expat does.
@pytest.mark.parametrize(
    "cells",
    [
        '<c r="A1"/><c r="B1"></c><c r="C1" s="0"><v></v></c><c r="D1" t="inlineStr"><is><t></t></is></c>',
        '<c r="A1"><v>&#49;2</v></c><c r="B1" t="inlineStr"><is><t xml:space="preserve"> a&amp;b\r\n\tä </t></is></c>',
        "<c r='A1' t='n'><v>1.5</v></c><c  r=\"B1\"><v>2</v></c><c r=\"C1\"\t><v>3</v></c>",  # other spacing
        '<c r="A1"> <v>1</v></c><c r="B1"><v>2</v> </c><c r="C1"><v/></c><c r="D1"><f>1+1</f><v>2</v></c>',
        '<c r="A1" t="inlineStr"><is><t>a</t><t>b</t></is></c><c r="B1" t="inlineStr"><is><r><t>c</t></r></is></c>',
        '<c r="A1" xml:lang="ru" cm="1"><v>1</v></c><c r="B1" s="&#48;"><v>2</v></c><c><v>3</v></c>',
        # A cell element inside a cell's value is not a cell of its own, and
        # leaves nothing open for the cells after it.
        '<c r="A1" t="inlineStr"><is><t>x</t><c r="B1"><v>5</v></c></is></c><c r="C1"><v><c r="D1"/></v></c>',
        '<c r="A1" t="inlineStr"><is><c r="B1"/></is></c><c r="C1"><v>5</v></c><c r="D1"> <v>6</v></c>',
    ],
)
def test_cells_of_every_shape_read_as_by_expat(cells):
    data = package(f'<row r="1">{cells}</row>')
    assert sheet_of(data) == _vorka._xlsx_read(data, True).to_dict()["sheets"][0]


@pytest.mark.parametrize("special", ["", "&amp;", "ä", "&#49;", "\t", "\r\n", "'", "<", "\x7f", "€", "😀", "дж"])
def test_values_and_texts_with_a_special_byte_at_every_offset_read_as_by_expat(special):
    # Values and attributes are searched several bytes at a time: a byte
    # that ends the plain form may fall anywhere in the bytes searched.
    attr_special = special.replace("<", "&lt;").replace("'", "&apos;")
    text_special = special.replace("<", "&lt;")
    cells = []
    for k in range(34):
        a, b = "1" * k, "x" * k
        cells.append(f'<c r="A{k + 1}" cm="{a}{attr_special}"><v>{a}</v></c>')
        cells.append(f'<c r="B{k + 1}" t="inlineStr"><is><t>{b}{text_special}{b}</t></is></c>')
        cells.append(f'<c r="C{k + 1}" t="str"><v>{b}{text_special}</v></c>')
    data = package("<row>" + "".join(cells) + "</row>")
    assert sheet_of(data) == _vorka._xlsx_read(data, True).to_dict()["sheets"][0]


# Texts of two-byte characters are checked sixteen bytes at a time: a byte
# that breaks the UTF-8 may fall anywhere among them, or a character may be
# cut by the end of the text.
@pytest.mark.parametrize(
    "bad",
    [b"\x80", b"\xd0", b"\xc0\xaf", b"\xe2\x82", b"\xd0\xd0", b"\xf5\x80\x80\x80", b"\x01"],
)
@pytest.mark.parametrize("k", range(0, 20, 3))
def test_broken_utf8_among_two_byte_characters_is_refused(bad, k):
    text = "д".encode() * k + bad + "ж".encode() * (9 - k % 9)
    cells = b'<c r="A1" t="inlineStr"><is><t>' + text + b"</t></is></c>"
    data = package(extra={"xl/worksheets/sheet1.xml": SHEET_HEAD + b"<row>" + cells + b"</row>" + SHEET_TAIL})
    with pytest.raises(ValueError, match="malformed XML"):
        vorka.xlsx.read(data)
    with pytest.raises(ValueError, match="malformed XML"):
        _vorka._xlsx_read(data, True)


@pytest.mark.parametrize(
    "cells, message",
    [
        # The cell's own fault is found before the fault in its text.
        (b'<c r="ZZZZ1"><v>\xff</v></c>', "cell reference 'ZZZZ1' is outside the grid"),
        (b'<c r="A1"><v>\xff</v></c>', "malformed XML: bytes that are not UTF-8"),
        (b'<c r="A1" t="inlineStr"><is><t>&bad;</t></is></c>', "malformed XML: an undefined entity"),
    ],
)
def test_faults_inside_cells(cells, message):
    data = package(extra={"xl/worksheets/sheet1.xml": SHEET_HEAD + b"<row>" + cells + b"</row>" + SHEET_TAIL})
    with pytest.raises(ValueError, match=re.escape(message)) as info:
        vorka.xlsx.read(data)
    with pytest.raises(ValueError) as in_pieces:
        read_in_pieces(data)
    assert str(in_pieces.value) == str(info.value)


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_sheet_markup_that_the_format_allows(encoding):
    xml = (
        f'<?xml version="1.0" encoding="{encoding}"?>\n<!-- written by hand -->'
        f'<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>'
        '<x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t><![CDATA[<a> & b]]></x:t></x:is></x:c>'
        "<x:c r='B1' t='inlineStr'><x:is><x:t>&#x41;&#66;&lt;&amp;\r\n&quot;ä</x:t></x:is></x:c>"
        '<?pi ignored?><x:c r="C1"\n s = "0" ><x:v> 7 </x:v></x:c></x:row></x:sheetData></x:worksheet>'
    )
    data = package(extra={"xl/worksheets/sheet1.xml": xml.encode(encoding)})
    got = cells_of(sheet_of(data))
    assert [got[(1, c)]["value"] for c in (1, 2, 3)] == ["<a> & b", 'AB<&\n"ä', 7]


def test_a_zip_bomb_stops_before_inflating():
    # 64 MiB of zeros compress about a thousand times.
    bomb = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = bomb.compress(b"0" * (64 << 20)) + bomb.flush()
    assert len(body) * 1000 < 64 << 20
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("xl/worksheets/sheet1.xml", b"0" * (64 << 20))
    with pytest.raises(ValueError, match="decompression limits"):
        vorka.xlsx.read(out.getvalue())


def test_huge_dimension_claim_allocates_nothing():
    data = package(
        extra={
            "xl/worksheets/sheet1.xml": f'<worksheet {MAIN}><dimension ref="A1:XFD1048576"/>'
            '<sheetData><row r="1"><c r="A1"><v>1</v></c></row>'
            "</sheetData></worksheet>"
        }
    )
    assert len(sheet_of(data)["cells"]) == 1
