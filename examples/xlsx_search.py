"""Searches an existing .xlsx file with vorka's read-only finder.

openpyxl reads the file; every worksheet becomes a sheet source, a plain dict
with the fields a `vorka.readable.Finder` takes (name, sheet_state,
merge_cells, cells), and every cell that holds something a cell source (row,
column, value, formula, data_type, style_id). The finder snapshots them once,
and its `ReadableSheet`s then search with the interpreter lock released.

    python examples/xlsx_search.py file.xlsx PATTERN [--exact] [--sheet NAME]... [--row]

PATTERN is a regular expression matched case-insensitively against each
cell's text; with --exact it is a text that the whole cell text must equal,
case included (blanks around either are ignored). --sheet limits the search to the named sheets, --row prints
the whole row of every match. The exit status is 0 when something matched,
1 when nothing did, 2 for a bad pattern or usage.

How a cell becomes a source:

- values keep their type through the data-type code: "n" for numbers, "b"
  for booleans, "d" for date-times (written as "YYYY-MM-DD HH:MM:SS", the
  text vorka reads as a date-time; with a fraction of a second it stays a
  text), "s" for texts, times of day and durations, "e" for error values;
- a formula cell gets "f", its formula, and the value the spreadsheet program
  last computed for it (none when the file was written by a program that does
  not compute formulas, as openpyxl itself does not);
- the style id is the cell's named style, None for the default one;
- empty cells and the covered cells of merged ranges are left out.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import datetime
from typing import TypedDict

from openpyxl import load_workbook
from openpyxl.cell.cell import Cell, MergedCell
from openpyxl.worksheet.formula import ArrayFormula, DataTableFormula
from openpyxl.worksheet.worksheet import Worksheet

from vorka.readable import Finder, ReadableCell, ReadableSheet

SourceValue = str | int | float | bool | None


class CellSource(TypedDict):
    row: int
    column: int
    value: SourceValue
    formula: str | None
    data_type: str
    style_id: str | None


class SheetSource(TypedDict):
    name: str
    sheet_state: str
    merge_cells: list[list[int]]
    cells: list[CellSource]


def typed_value(value: object) -> tuple[SourceValue, str]:
    """A cell value as a source value and its data-type code."""
    if value is None:
        return None, "s"
    if isinstance(value, bool):
        return value, "b"
    if isinstance(value, int | float):
        return value, "n"
    if isinstance(value, datetime):
        return value.isoformat(sep=" "), "d"
    if isinstance(value, str):
        return value, "s"
    return str(value), "s"  # times of day, durations, decimals, rich text


def formula_text(value: object) -> str:
    if isinstance(value, ArrayFormula):
        return value.text or ""
    if isinstance(value, DataTableFormula):
        return f"=TABLE({value.r1 or ''},{value.r2 or ''})"
    return str(value)


def cell_source(cell: Cell, cached: Worksheet | None) -> CellSource | None:
    """The source of one cell, or None for an empty one.

    cached is the same worksheet loaded with the values last computed for the
    formulas, when those are wanted.
    """
    row, column = cell.row, cell.column
    assert row is not None and column is not None, "worksheet cells have a position"
    formula: str | None = None
    if cell.data_type == "f":
        formula, code = formula_text(cell.value), "f"
        value = typed_value(cached.cell(row, column).value)[0] if cached else None
    elif cell.value is None:
        return None
    elif cell.data_type == "e":
        value, code = str(cell.value), "e"
    else:
        value, code = typed_value(cell.value)
    style = cell.style if cell.has_style and cell.style != "Normal" else None
    return {"row": row, "column": column, "value": value, "formula": formula,
            "data_type": code, "style_id": style}


def sheet_source(ws: Worksheet, cached: Worksheet | None) -> SheetSource:
    cells: list[CellSource] = []
    for row in ws.iter_rows():
        for cell in row:
            if isinstance(cell, MergedCell):
                continue
            source = cell_source(cell, cached)
            if source is not None:
                cells.append(source)
    merges = [[r.min_row, r.max_row, r.min_col, r.max_col] for r in ws.merged_cells.ranges]
    return {"name": ws.title, "sheet_state": ws.sheet_state, "merge_cells": merges, "cells": cells}


def load_sheet_sources(path: str | os.PathLike[str], *, cached_values: bool = True,
                       ) -> list[SheetSource]:
    """The worksheets of an .xlsx file as sheet sources, in workbook order.

    With cached_values the file is read a second time for the values last
    computed for formula cells; without it formula cells have no value.
    Chart sheets hold no cells and are left out.
    """
    workbook = load_workbook(path)
    values = load_workbook(path, data_only=True).worksheets if cached_values else None
    return [sheet_source(ws, values[index] if values else None)
            for index, ws in enumerate(workbook.worksheets)]


def load_finder(path: str | os.PathLike[str], *, cached_values: bool = True) -> Finder:
    """A finder over the worksheets of an .xlsx file."""
    return Finder(list(load_sheet_sources(path, cached_values=cached_values)))


@dataclass(frozen=True)
class Match:
    sheet: ReadableSheet
    cell: ReadableCell

    def __str__(self) -> str:
        return f"{self.sheet.name}!{self.cell.letter}: {self.cell.value}"


def search(finder: Finder, pattern: str, *, exact: bool = False,
           sheet_names: Sequence[str] | None = None) -> list[Match]:
    """Cells matching pattern (a case-insensitive regular expression, or with exact
    a text the trimmed cell text must equal, case included), sheet by sheet and in row order within a sheet.

    A pattern that does not compile raises RuntimeError.
    """
    sheets = finder.sheets if sheet_names is None else finder.get_sheets_with_names(sheet_names)
    matches: list[Match] = []
    for sheet in sheets:
        found = sheet.find_cells_by_str(pattern) if exact else sheet.find_cells_by_regex(pattern)
        matches.extend(Match(sheet, cell) for cell in found)
    return matches


def row_text(sheet: ReadableSheet, row: int) -> str:
    cells = sheet.get_cells_by_range(start_row=row, end_row=row)
    return " | ".join(f"{cell.letter}={cell.value}" for cell in cells)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="xlsx_search.py",
                                     description="Search the cells of an .xlsx file.")
    parser.add_argument("file", help="the .xlsx file")
    parser.add_argument("pattern", help="a regular expression, matched ignoring case")
    parser.add_argument("--exact", action="store_true",
                        help="match the whole cell text, case included, instead of a regular expression")
    parser.add_argument("--sheet", action="append", metavar="NAME",
                        help="search only this sheet (may be given more than once)")
    parser.add_argument("--row", action="store_true", help="print the whole row of each match")
    args = parser.parse_args(argv[1:])

    finder = load_finder(args.file)
    try:
        matches = search(finder, args.pattern, exact=args.exact, sheet_names=args.sheet)
    except RuntimeError as error:
        print(f"bad pattern {args.pattern!r}: {error}", file=sys.stderr)
        return 2
    for match in matches:
        print(match)
        if args.row:
            print(f"    {row_text(match.sheet, match.cell.row)}")
    print(f"{len(matches)} matching cells in {len({m.sheet.name for m in matches})} sheets")
    return 0 if matches else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
