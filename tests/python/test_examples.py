"""The example report runs as a script and writes a consistent document."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "monthly_report.py"


def run_example(cwd, *args):
    done = subprocess.run([sys.executable, str(EXAMPLE), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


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
        ("Sales", "visible"), ("Summary", "visible"), ("Sales (archive)", "hidden")]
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
    orders = [(c["value"], grid[(c["row"], 5)]["value"], grid[(c["row"], 7)]["value"],
               grid[(c["row"], 8)]["value"])
              for c in sales["cells"] if c["row"] >= 2 and c["column"] == 3]

    def expected(rows):
        return [len(rows), sum(r[1] for r in rows), pytest.approx(sum(r[2] for r in rows)),
                sum(1 for r in rows if r[3] is False)]

    table = cells_by_coord(summary)
    total_row = next(r for (r, col), c in table.items() if col == 1 and c["value"] == "Total")
    assert [table[(total_row, col)]["value"] for col in range(2, 6)] == expected(orders)
    assert all(table[(total_row, col)]["data_type"] == "f" for col in range(2, 6))
    assert table[(total_row, 4)]["formula"] == f"=SUM(D5:D{total_row - 1})"
    regions = [table[(row, 1)]["value"] for row in range(5, total_row)]
    assert sorted(regions) == sorted({r[0] for r in orders})
    for row, region in enumerate(regions, start=5):
        assert [table[(row, col)]["value"] for col in range(2, 6)] == expected(
            [r for r in orders if r[0] == region])
    assert summary["comments"] == [
        {"row": total_row, "column": 4, "author": "report", "text": "Sum of the region rows above"}]


def test_default_output_path(tmp_path):
    run_example(tmp_path)
    document = json.loads((tmp_path / "build" / "monthly_report.json").read_text(encoding="utf-8"))
    assert len(document["sheets"]) == 3
