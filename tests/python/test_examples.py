"""The example report runs as a script and writes a consistent document, and
beside it a styled .xlsx file holding the same cells."""

import json
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "monthly_report.py"


def run_example(cwd, *args, code=0):
    done = subprocess.run([sys.executable, str(EXAMPLE), *args], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert done.returncode == code, done.stderr
    return done.stdout if code == 0 else done.stderr


def cells_by_coord(sheet):
    return {(c["row"], c["column"]): c for c in sheet["cells"]}


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo") / "nested" / "report.json"
    stdout = run_example(out.parent.parent, str(out))
    return json.loads(out.read_text(encoding="utf-8")), stdout, out


def test_writes_the_expected_sheets(report):
    document, stdout, out = report
    assert [(s["name"], s["sheet_state"]) for s in document["sheets"]] == [
        ("Sales", "visible"),
        ("Summary", "visible"),
        ("Sales (archive)", "hidden"),
    ]
    assert str(out) in stdout
    assert stdout.startswith("MonthlyReport, sheets: 3")
    sales, summary, archive = document["sheets"]
    assert archive["cells"] == sales["cells"]
    assert len(sales["cells"]) > 2000
    assert summary["merge_cells"] == [[1, 1, 1, 5]]
    assert sales["column_dimensions"]["columns"]["9"]["hidden"] is True
    assert summary["row_dimensions"]["rows"]["1"]["height"] == 30.0
    assert {c["data_type"] for c in sales["cells"]} == {"s", "n", "d", "b", "f"}
    assert any("Москва" == c["value"] for c in sales["cells"])


def test_summary_totals_agree_with_the_orders(report):
    sales, summary, _ = report[0]["sheets"]
    grid = cells_by_coord(sales)
    # Sales columns: 3 region, 5 quantity, 7 amount, 8 paid.
    orders = [
        (c["value"], grid[(c["row"], 5)]["value"], grid[(c["row"], 7)]["value"], grid[(c["row"], 8)]["value"])
        for c in sales["cells"]
        if c["row"] >= 2 and c["column"] == 3
    ]

    def expected(rows):
        return [
            len(rows),
            sum(r[1] for r in rows),
            pytest.approx(sum(r[2] for r in rows)),
            sum(1 for r in rows if r[3] is False),
        ]

    table = cells_by_coord(summary)
    total_row = next(r for (r, col), c in table.items() if col == 1 and c["value"] == "Total")
    assert [table[(total_row, col)]["value"] for col in range(2, 6)] == expected(orders)
    assert all(table[(total_row, col)]["data_type"] == "f" for col in range(2, 6))
    assert table[(total_row, 4)]["formula"] == f"=SUM(D5:D{total_row - 1})"
    regions = [table[(row, 1)]["value"] for row in range(5, total_row)]
    assert sorted(regions) == sorted({r[0] for r in orders})
    for row, region in enumerate(regions, start=5):
        assert [table[(row, col)]["value"] for col in range(2, 6)] == expected([r for r in orders if r[0] == region])
    assert summary["comments"] == [
        {"row": total_row, "column": 4, "author": "report", "text": "Sum of the region rows above"}
    ]


def test_default_output_path(tmp_path):
    stdout = run_example(tmp_path)
    document = json.loads((tmp_path / "build" / "monthly_report.json").read_text(encoding="utf-8"))
    assert len(document["sheets"]) == 3
    assert "wrote build/monthly_report.xlsx (" in stdout
    assert (tmp_path / "build" / "monthly_report.xlsx").read_bytes()[:2] == b"PK"


def test_a_document_named_like_the_xlsx_file_is_refused(tmp_path):
    stderr = run_example(tmp_path, "report.xlsx", code=2)
    assert "report.xlsx" in stderr
    assert list(tmp_path.iterdir()) == []


def test_xlsx_holds_the_document_styled(report):
    openpyxl = pytest.importorskip("openpyxl")
    document, stdout, out = report
    path = out.with_suffix(".xlsx")
    assert f"wrote {path} (" in stdout
    wb = openpyxl.load_workbook(path)
    assert [(ws.title, ws.sheet_state) for ws in wb.worksheets] == [
        (s["name"], s["sheet_state"]) for s in document["sheets"]
    ]
    for sheet in document["sheets"]:
        ws = wb[sheet["name"]]
        for cell in sheet["cells"]:
            got = ws.cell(cell["row"], cell["column"])
            if cell["data_type"] == "f":
                expected = cell["formula"]
            elif cell["data_type"] == "d":
                expected = datetime.fromisoformat(cell["value"])
            else:
                expected = cell["value"]
            assert (got.value, got.style) == (expected, cell.get("style_id", "Normal")), cell
        assert sorted(str(r) for r in ws.merged_cells.ranges) == sorted(
            f"{openpyxl.utils.get_column_letter(c1)}{r1}:{openpyxl.utils.get_column_letter(c2)}{r2}"
            for r1, r2, c1, c2 in sheet["merge_cells"]
        )
        assert [
            (c.row, c.column, c.comment.author, c.comment.text) for row in ws.iter_rows() for c in row if c.comment
        ] == [(c["row"], c["column"], c["author"], c["text"]) for c in sheet["comments"]]

    sales, summary = wb["Sales"], wb["Summary"]
    assert all(c.font.b and c.style == "header" for c in sales[1])
    assert all(c.font.b and c.style == "header" for c in summary[4])
    assert (summary["A1"].font.b, summary["A1"].font.sz) == (True, 14)
    # Prices and amounts show as money, totals bold; other numbers keep the general format.
    last = sales.max_row
    for row in range(2, last - 1):
        price, amount, placed = sales.cell(row, 6), sales.cell(row, 7), sales.cell(row, 2)
        assert price.number_format == amount.number_format == "#,##0.00"
        assert (placed.is_date, placed.number_format) == (True, "yyyy-mm-dd hh:mm")
        assert sales.cell(row, 5).number_format == "General"
    total = sales.cell(last, 7)
    assert (total.value, total.number_format, total.font.b) == (f"=SUM(G2:G{last - 2})", "#,##0.00", True)
    assert [summary.cell(row, 4).number_format for row in range(5, 11)] == ["#,##0.00"] * 6
    assert (summary["B10"].number_format, summary["B10"].font.b) == ("General", True)
    assert summary["B2"].is_date
    # Dimensions: widths, the hidden client column, the header heights.
    assert sales.column_dimensions["B"].width == 18
    assert sales.column_dimensions["I"].hidden is True
    assert (sales.row_dimensions[1].height, summary.row_dimensions[1].height) == (22.0, 30.0)
    # The totals' formulas carry their values as stored results.
    cached = openpyxl.load_workbook(path, data_only=True)
    assert cached["Summary"]["D10"].value == pytest.approx(cached["Sales"].cell(last, 7).value)
    assert cached["Summary"]["B10"].value == 600
