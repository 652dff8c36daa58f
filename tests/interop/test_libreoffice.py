"""A spreadsheet program opens what vorka.xlsx.write produces: LibreOffice,
headless, converts a written report to CSV and to PDF. A file it could not
read (or would repair) converts to nothing or to other values. And
vorka.xlsx.read reads what LibreOffice writes: a report it saved again
through .ods, and a CSV file it converted."""

from __future__ import annotations

import csv
import shutil
import subprocess
from pathlib import Path

import pytest

import vorka
import vorka.xlsx

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
pytestmark = pytest.mark.skipif(SOFFICE is None, reason="LibreOffice is not installed (make test-interop installs it)")

# CSV export: comma, double quote, UTF-8, first sheet.
CSV_FILTER = "csv:Text - txt - csv (StarCalc):44,34,76,1"


def convert(source: Path, to: str, profile: Path) -> Path:
    done = subprocess.run(
        [
            SOFFICE,
            f"-env:UserInstallation=file://{profile}",
            "--headless",
            "--norestore",
            "--convert-to",
            to,
            "--outdir",
            str(source.parent),
            str(source),
        ],
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert done.returncode == 0, done.stderr
    out = source.with_suffix("." + to.split(":")[0])
    assert out.exists() and out.stat().st_size > 0, done.stdout + done.stderr
    return out


@pytest.fixture(scope="module")
def report(tmp_path_factory) -> Path:
    book = vorka.Book()
    sheet = book.add_sheet("Отчёт")
    for c, title in enumerate(["Region", "Amount", "Paid", "When"], 1):
        sheet.cell(1, c, title).style = "head"
    rows = [
        ("North", "1250.50", "true", "2024-01-31 10:00:00"),
        ("Итого", "-7", "false", "1900-03-01 06:30:00"),
        ("tab\there <&> a_x0041_b", "3.25", "true", "2024-02-29 23:59:59"),
    ]
    for r, row in enumerate(rows, 2):
        for c, value in enumerate(row, 1):
            cell = sheet.cell(r, c, value)
            if c == 2:
                cell.style = "money"
    sheet.cell(5, 1).set_value_number(float("nan"))
    total = sheet.cell(6, 2)
    total.set_value_number(1246.75)
    total.formula = "=SUM(B2:B4)"
    sheet.add_merge_cells(8, 9, 1, 3)
    sheet.cell(8, 1, "merged")
    sheet.add_comment(2, 1, "a note", "me")
    sheet.set_width_column(1, 30.0)
    sheet.set_height_row(1, 28.0)
    sheet.set_hidden_column(6, True)
    book.add_sheet("Archive", "hidden").cell(1, 1, "old")
    path = tmp_path_factory.mktemp("interop") / "report.xlsx"
    vorka.xlsx.write(
        book,
        path,
        styles={
            "head": {"bold": True, "fill_color": "#DDEBF7", "border": "thin", "align": "center"},
            "money": {"num_format": "#,##0.00"},
        },
    )
    return path


def test_values_as_a_spreadsheet_shows_them(report, tmp_path):
    rows = list(csv.reader(convert(report, CSV_FILTER, tmp_path / "profile").open(encoding="utf-8")))
    assert rows[:4] == [
        ["Region", "Amount", "Paid", "When"],
        ["North", "1,250.50", "TRUE", "2024-01-31 10:00:00"],
        ["Итого", "-7.00", "FALSE", "1900-03-01 06:30:00"],
        ["tab\there <&> a_x0041_b", "3.25", "TRUE", "2024-02-29 23:59:59"],
    ]
    assert rows[4][0] == "NaN"
    assert rows[5][1] == "1246.75"  # the cached result of the formula
    assert rows[7][0] == "merged"


def test_converts_to_pdf(report, tmp_path):
    pdf = convert(report, "pdf", tmp_path / "profile")
    assert pdf.read_bytes().startswith(b"%PDF")


# --- reading what LibreOffice writes ------------------------------------------


def converted_copy(source: Path, to: str, profile: Path, where: Path) -> Path:
    """`source` converted into the directory `where` (which keeps the same stem apart)."""
    where.mkdir(parents=True, exist_ok=True)
    copy = where / source.name
    shutil.copy(source, copy)
    return convert(copy, to, profile)


def every_cell_as_openpyxl_reads_it(path: Path) -> None:
    openpyxl = pytest.importorskip("openpyxl")
    import datetime

    ours = vorka.xlsx.read(path).to_dict()["sheets"]
    values = openpyxl.load_workbook(path, data_only=True)
    assert [s["name"] for s in ours] == values.sheetnames
    for sheet, ws in zip(ours, values.worksheets):
        mine = {(c["row"], c["column"]): c["value"] for c in sheet["cells"]}
        for (r, c), cell in ws._cells.items():
            expected = cell.value
            if expected is None:
                continue
            got = mine[(r, c)]
            if isinstance(expected, datetime.datetime):
                assert datetime.datetime.fromisoformat(got) == expected, (r, c)
            elif isinstance(expected, (bool, int, float)):
                assert got == expected, (r, c)
            else:
                assert got == str(expected), (r, c)


def test_reads_a_report_that_libreoffice_saved_again(report, tmp_path):
    profile = tmp_path / "profile"
    ods = converted_copy(report, "ods", profile, tmp_path / "ods")
    again = converted_copy(ods, "xlsx", profile, tmp_path / "xlsx")
    book = vorka.xlsx.read(again)
    assert [(s.name, s.sheet_state) for s in book.sheets] == [("Отчёт", "visible"), ("Archive", "hidden")]
    sheet = book.sheets[0]
    cells = {(c["row"], c["column"]): c for c in book.to_dict()["sheets"][0]["cells"]}
    assert [cells[(2, c)]["value"] for c in range(1, 5)] == ["North", 1250.5, True, "2024-01-31T10:00:00"]
    # LibreOffice drops the tab on its way through .ods; its escaped underscore reads back.
    assert cells[(4, 1)]["value"].replace("\t", "") == "tabhere <&> a_x0041_b"
    assert (cells[(6, 2)]["formula"], cells[(6, 2)]["value"]) == ("=SUM(B2:B4)", 1246.75)
    assert sheet.merge_cells == [(8, 9, 1, 3)] or [tuple(m) for m in sheet.merge_cells] == [(8, 9, 1, 3)]
    assert [(c.row, c.column, c.text) for c in sheet.comments] == [(2, 1, "a note")]
    assert sheet.get_hidden_by_column(6)
    every_cell_as_openpyxl_reads_it(again)


def test_reads_a_csv_that_libreoffice_converted(tmp_path):
    csv_path = tmp_path / "prices.csv"
    csv_path.write_text(
        'code,name,price,since\n04001,Кофе,12.5,2024-03-05\n04002,"Tea, green",7,2023-12-31\n', encoding="utf-8"
    )
    xlsx = convert(csv_path, "xlsx", tmp_path / "profile")
    cells = {(c["row"], c["column"]): c for c in vorka.xlsx.read(xlsx).to_dict()["sheets"][0]["cells"]}
    assert [cells[(1, c)]["value"] for c in range(1, 5)] == ["code", "name", "price", "since"]
    assert [cells[(3, c)]["value"] for c in range(2, 4)] == ["Tea, green", 7]
    assert cells[(2, 3)]["value"] == 12.5
    assert cells[(2, 4)]["data_type"] == "d"
    every_cell_as_openpyxl_reads_it(xlsx)
