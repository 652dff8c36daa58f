"""A monthly sales report built with vorka.

The report is a `Service` subclass. It is given a connection object (here a
small fake database), builds its sheets in the workbook it owns, uses the
searches to find labels and fill in totals, and writes the workbook twice:
as one JSON document, and beside it as an .xlsx file (`vorka.xlsx.write`)
with the looks of `REPORT_STYLES`: a bold header, money formats on prices and
amounts, and date formats on dates.

Run it with `make demo`, or:

    python examples/monthly_report.py [output.json]

The document goes to build/monthly_report.json when no path is given, and
the .xlsx file to the same path with the suffix ".xlsx".
"""

from __future__ import annotations

import random
import sys
from collections import Counter
from dataclasses import dataclass
from datetime import datetime, timedelta
from enum import IntEnum
from pathlib import Path
from typing import Any

import vorka
import vorka.xlsx
from vorka import Service, Sheet, readable

DEFAULT_OUTPUT = Path("build/monthly_report.json")

# The style ids the report gives its cells, and how the .xlsx file shows them.
MONEY = "#,##0.00"
REPORT_STYLES: dict[str, dict[str, Any]] = {
    "title": {"bold": True, "font_size": 14},
    "header": {"bold": True, "fill_color": "#DDEBF7", "border": "thin", "align": "center"},
    "money": {"num_format": MONEY},
    "date": {"num_format": "yyyy-mm-dd hh:mm"},
    "total": {"bold": True},
    "total_money": {"bold": True, "num_format": MONEY},
}


# --- the data source -------------------------------------------------------------


@dataclass(frozen=True)
class Order:
    number: int
    placed: datetime
    region: str
    product: str
    quantity: int
    price: float
    paid: bool
    client: str

    @property
    def amount(self) -> float:
        return round(self.quantity * self.price, 2)


REGIONS = ("Москва", "Санкт-Петербург", "Казань", "Новосибирск", "Екатеринбург")
PRODUCTS = {
    "Чай зелёный": 4.80,
    "Кофе в зёрнах": 12.50,
    "Какао": 6.25,
    "Espresso cups": 3.10,
    "Мёд липовый": 9.90,
}


class SalesDatabase:
    """Stands in for a real database connection: hands out a month of orders.

    The service only keeps it (as `_conn_db`) and never calls it; the report
    code below is what asks it for rows.
    """

    def __init__(self, seed: int = 7) -> None:
        self._seed = seed

    def orders(self, year: int, month: int, count: int = 600) -> list[Order]:
        rng = random.Random(f"{self._seed}-{year}-{month}")
        start = datetime(year, month, 1, 8, 0)
        orders = []
        for number in range(1, count + 1):
            product = rng.choice(list(PRODUCTS))
            orders.append(
                Order(
                    number=number,
                    placed=start + timedelta(days=rng.randrange(28), minutes=rng.randrange(600)),
                    region=rng.choice(REGIONS),
                    product=product,
                    quantity=rng.randint(1, 40),
                    price=PRODUCTS[product],
                    paid=rng.random() > 0.1,
                    client=f"C-{rng.randrange(10_000):04d}",
                )
            )
        return orders


# --- sheet layouts ---------------------------------------------------------------


class SalesColumn(IntEnum):
    """Columns of the sales sheet, one order per row below the header."""

    NUMBER = 1
    DATE = 2
    REGION = 3
    PRODUCT = 4
    QUANTITY = 5
    PRICE = 6
    AMOUNT = 7
    PAID = 8
    CLIENT = 9  # internal: kept in the file but hidden


SALES_HEADER = ("No.", "Date", "Region", "Product", "Quantity", "Price", "Amount", "Paid", "Client")


class SummaryColumn(IntEnum):
    """Columns of the summary table, one region per row."""

    REGION = 1
    ORDERS = 2
    QUANTITY = 3
    AMOUNT = 4
    UNPAID = 5


SUMMARY_HEADER = ("Region", "Orders", "Quantity", "Amount", "Unpaid orders")
TOTAL_LABEL = "Total"


@dataclass(frozen=True)
class SheetLayout:
    """How one sheet is laid out: what `_fmt_0` applies."""

    widths: tuple[float, ...]
    header_row: int
    hidden_columns: tuple[int, ...] = ()


SALES_LAYOUT = SheetLayout(
    widths=(7, 18, 18, 18, 10, 10, 12, 7, 10),
    header_row=1,
    hidden_columns=(SalesColumn.CLIENT,),
)
SUMMARY_LAYOUT = SheetLayout(widths=(20, 10, 10, 14, 14), header_row=4)


# --- the report ------------------------------------------------------------------


class MonthlyReport(Service):
    """Sales of one month: the orders, a summary by region, and an archive copy.

    `summary_0` and `_fmt_0` are the two report hooks that `Service` declares
    (the base versions only raise NotImplementedError); `build` calls them.
    """

    # Service itself takes exactly one constructor argument, the connection
    # object. A report that wants more arguments passes only that one on.
    def __new__(cls, conn_db: SalesDatabase, year: int, month: int) -> MonthlyReport:
        return super().__new__(cls, conn_db)

    def __init__(self, conn_db: SalesDatabase, year: int, month: int) -> None:
        self.db = conn_db
        self.year = year
        self.month = month

    @property
    def period(self) -> str:
        return datetime(self.year, self.month, 1).strftime("%B %Y")

    def build(self) -> None:
        """Builds every sheet of the report, in the order they appear."""
        orders = self.db.orders(self.year, self.month)
        sales = self._add_sheet("Sales")
        write_orders(sales, orders)
        self._fmt_0(sheet=sales, layout=SALES_LAYOUT)

        summary = self.summary_0([sales], title=f"Sales report, {self.period}")
        self._fmt_0(sheet=summary, layout=SUMMARY_LAYOUT)

        # The archive copy shares the cell records with the sales sheet (a
        # later edit of an existing sales cell shows in both), but it has its
        # own name, state, cell set and dimensions.
        archive = self._copy_sheet(sales)
        archive.name = "Sales (archive)"
        archive.set_sheet_state("hidden")

    def summary_0(self, sheets: list[Sheet], /, **kwargs: Any) -> Sheet:
        """Adds the summary sheet: totals by region over the given sales sheets."""
        summary = self._add_sheet("Summary")
        write_summary_template(summary, kwargs["title"])
        unpaid = self.unpaid_orders_by_region([sheet.name for sheet in sheets])
        for label in region_labels(summary):
            totals = region_totals(sheets, label.value)
            fill_region_row(summary, label.row, totals, unpaid[label.value])
        fill_total_row(summary)
        write_tea_and_coffee_line(summary, sheets)
        return summary

    def _fmt_0(self, **kwargs: Any) -> None:
        """Lays out one sheet: column widths, a styled header row, hidden columns."""
        sheet: Sheet = kwargs["sheet"]
        layout: SheetLayout = kwargs["layout"]
        for col, width in enumerate(layout.widths, start=1):
            sheet.set_width_column(col, width)
        for col in layout.hidden_columns:
            sheet.set_hidden_column(col, True)
        sheet.set_height_row(layout.header_row, 22.0)
        for cell in sheet.get_cells_by_range(start_row=layout.header_row, end_row=layout.header_row):
            cell.style = "header"

    def unpaid_orders_by_region(self, sheet_names: list[str]) -> Counter[str]:
        """Counts unpaid orders per region, reading the exported document back.

        This is how code that only has the document (or any sheet-like Python
        objects) searches it: snapshots in a `Finder`, searched with the
        interpreter lock released.
        """
        finder = readable.Finder(sheet_sources(self.to_dict()))
        unpaid: Counter[str] = Counter()
        for sheet in finder.get_sheets_with_names(sheet_names):
            paid_flags = sheet.find_cells_range_cols(SalesColumn.PAID, SalesColumn.PAID)
            unpaid_rows = [cell.row for cell in readable.find_cells_by_str("false", paid_flags)]
            unpaid.update(sheet.find_values_by_col_rows(SalesColumn.REGION, unpaid_rows))
        return unpaid


# --- writing the sheets ----------------------------------------------------------


def write_orders(sales: Sheet, orders: list[Order]) -> None:
    """One row per order below a header, a total line, and a note on the largest order."""
    for col, title in enumerate(SALES_HEADER, start=1):
        sales.cell(1, col, title)
    for row, order in enumerate(orders, start=2):
        sales.cell(row, SalesColumn.NUMBER).set_value_integer(order.number)
        placed = sales.cell(row, SalesColumn.DATE)
        placed.set_value_datetime(order.placed)
        placed.style = "date"
        sales.cell(row, SalesColumn.REGION, order.region)
        sales.cell(row, SalesColumn.PRODUCT, order.product)
        sales.cell(row, SalesColumn.QUANTITY).set_value_integer(order.quantity)
        for col, value in ((SalesColumn.PRICE, order.price), (SalesColumn.AMOUNT, order.amount)):
            money = sales.cell(row, col)
            money.set_value_number(value)
            money.style = "money"
        sales.cell(row, SalesColumn.PAID).set_value_bool(order.paid)
        sales.cell(row, SalesColumn.CLIENT, order.client)

    last = len(orders) + 1
    total_row = last + 2
    sales.cell(total_row, SalesColumn.NUMBER, TOTAL_LABEL).style = "total"
    amounts = sales.get_cells_by_range(
        start_row=2, end_row=last, start_col=SalesColumn.AMOUNT, end_col=SalesColumn.AMOUNT
    )
    set_sum(sales.cell(total_row, SalesColumn.AMOUNT), amounts, style="total_money")

    largest_row = max(range(2, last + 1), key=lambda row: orders[row - 2].amount)
    sales.add_comment(largest_row, SalesColumn.AMOUNT, "Largest order of the month", "report")


def write_summary_template(summary: Sheet, title: str) -> None:
    """The title across the table, the header, one labelled row per region, the total line."""
    summary.cell(1, 1, title).style = "title"
    summary.add_merge_cells(1, 1, 1, len(SUMMARY_HEADER))
    summary.set_height_row(1, 30.0)
    summary.cell(2, 1, "Generated")
    generated = summary.cell(2, 2)
    generated.set_value_datetime(datetime.now().replace(microsecond=0))
    generated.style = "date"

    header_row = SUMMARY_LAYOUT.header_row
    for col, text in enumerate(SUMMARY_HEADER, start=1):
        summary.cell(header_row, col, text)
    for row, region in enumerate(REGIONS, start=header_row + 1):
        summary.cell(row, SummaryColumn.REGION, region)
    summary.cell(header_row + len(REGIONS) + 1, SummaryColumn.REGION, TOTAL_LABEL).style = "total"


def region_labels(summary: Sheet) -> list[vorka.Cell]:
    """The region labels: first-column cells between the header and the total line."""
    # The header cell "Region" opens the block and the "Total" label closes it.
    # Cell patterns are case-insensitive, so "^region$" finds "Region".
    header, total = summary.find_cells_multi_regex("^region$", f"^{TOTAL_LABEL}$")[:2]
    return summary.get_cells_by_range(
        start_row=header.row + 1, end_row=total.row - 1, start_col=SummaryColumn.REGION, end_col=SummaryColumn.REGION
    )


@dataclass
class RegionTotals:
    orders: int = 0
    quantity: int = 0
    amount: float = 0.0


def region_totals(sales_sheets: list[Sheet], region: str) -> RegionTotals:
    """Adds up the orders placed in region over every sales sheet."""
    totals = RegionTotals()
    for sales in sales_sheets:
        for cell in sales.find_cells_by_str(region):
            if cell.column != SalesColumn.REGION:
                continue  # the same text in another column is not a region
            totals.orders += 1
            totals.quantity += int(sales.get_value_cell(cell.row, SalesColumn.QUANTITY))
            totals.amount += float(sales.get_value_cell(cell.row, SalesColumn.AMOUNT))
    return totals


def fill_region_row(summary: Sheet, row: int, totals: RegionTotals, unpaid: int) -> None:
    summary.cell(row, SummaryColumn.ORDERS).set_value_integer(totals.orders)
    summary.cell(row, SummaryColumn.QUANTITY).set_value_integer(totals.quantity)
    amount = summary.cell(row, SummaryColumn.AMOUNT)
    amount.set_value_number(round(totals.amount, 2))
    amount.style = "money"
    summary.cell(row, SummaryColumn.UNPAID).set_value_integer(unpaid)


def fill_total_row(summary: Sheet) -> None:
    """Sums every numeric column of the region rows into the total line."""
    total = summary.find_cell_by_str(TOTAL_LABEL)
    assert total is not None, "the template has a total line"
    header_row = SUMMARY_LAYOUT.header_row
    for col in (SummaryColumn.ORDERS, SummaryColumn.QUANTITY, SummaryColumn.AMOUNT, SummaryColumn.UNPAID):
        column = summary.get_cells_by_range(start_row=header_row + 1, end_row=total.row - 1, start_col=col, end_col=col)
        set_sum(summary.cell(total.row, col), column, style="total_money" if col == SummaryColumn.AMOUNT else "total")
    summary.add_comment(total.row, SummaryColumn.AMOUNT, "Sum of the region rows above", "report")


def write_tea_and_coffee_line(summary: Sheet, sheets: list[Sheet]) -> None:
    """A line under the total: how many orders were for tea or coffee."""
    # Patterns ignore case, Cyrillic included: "чай" finds "Чай зелёный".
    pattern = "^(чай|кофе) "
    count = sum(len(sheet.find_cells_by_regex(pattern)) for sheet in sheets)
    total = summary.find_cell_by_str(TOTAL_LABEL)
    assert total is not None, "the template has a total line"
    summary.cell(total.row + 2, SummaryColumn.REGION, "Tea and coffee orders")
    summary.cell(total.row + 2, SummaryColumn.ORDERS).set_value_integer(count)


def set_sum(target: vorka.Cell, cells: list[vorka.Cell], style: str = "total") -> None:
    """Writes the sum of cells into target together with the formula that computes it.

    The formula is kept for the spreadsheet program; the value is what a
    reader of the document sees without evaluating anything, and what the
    .xlsx file stores as the formula's last result.
    """
    total = sum(float(cell.value) for cell in cells)
    if all(cell.is_value_integer for cell in cells):
        target.set_value_integer(int(total))
    else:
        target.set_value_number(round(total, 2))
    first = vorka.get_letter_coordinate(cells[0].row, cells[0].column)
    last = vorka.get_letter_coordinate(cells[-1].row, cells[-1].column)
    target.formula = f"=SUM({first}:{last})"
    target.style = style


def sheet_sources(document: dict[str, Any]) -> list[dict[str, Any]]:
    """The sheets of an exported document as sources for `readable.Finder`.

    The document leaves out a cell's formula and style when it has none,
    while a source must carry both keys, so absent ones are filled with None.
    """
    return [
        {**sheet, "cells": [{"formula": None, "style_id": None, **cell} for cell in sheet["cells"]]}
        for sheet in document["sheets"]
    ]


# --- running it ------------------------------------------------------------------


def print_summary(report: MonthlyReport, outputs: list[Path]) -> None:
    print(repr(report))
    for sheet in report._sheets:
        print(
            f"  {sheet.name:<16} {sheet.sheet_state:<8} {len(sheet.cells):>5} cells,"
            f" {len(sheet.merge_cells)} merged, {len(sheet.comments)} comments"
        )
    summary = report._get_sheet_name("Summary")
    assert summary is not None
    total = summary.find_cell_by_str(TOTAL_LABEL)
    assert total is not None
    amount = summary.get_value_cell(total.row, SummaryColumn.AMOUNT)
    orders = summary.get_value_cell(total.row, SummaryColumn.ORDERS)
    unpaid = summary.get_value_cell(total.row, SummaryColumn.UNPAID)
    print(f"{report.period}: {orders} orders, {float(amount):,.2f} in total, {unpaid} unpaid")
    for output in outputs:
        print(f"wrote {output} ({output.stat().st_size:,} bytes)")


def main(argv: list[str]) -> int:
    output = Path(argv[1]) if len(argv) > 1 else DEFAULT_OUTPUT
    workbook = output.with_suffix(".xlsx")
    if workbook == output:
        print(f"{output}: the document needs a name other than the .xlsx file's", file=sys.stderr)
        return 2
    report = MonthlyReport(SalesDatabase(), year=2024, month=3)
    report.build()
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(report.to_json(), encoding="utf-8")
    vorka.xlsx.write(report, workbook, styles=REPORT_STYLES)
    print_summary(report, [output, workbook])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
