"""Searches an existing .xlsx file with vorka's read-only finder.

vorka.xlsx.read reads the file into a Book; every worksheet becomes a sheet
source, a plain dict with the fields a `vorka.readable.Finder` takes (name,
sheet_state, merge_cells, cells), and every cell that holds something a cell
source (row, column, value, formula, data_type, style_id). The finder
snapshots them once, and its `ReadableSheet`s then search with the
interpreter lock released.

    python examples/xlsx_search.py file.xlsx PATTERN [--exact] [--sheet NAME]... [--row]

PATTERN is a regular expression matched case-insensitively against each
cell's text; with --exact it is a text that the whole cell text must equal,
case included (blanks around either are ignored). --sheet limits the search to the named sheets, --row prints
the whole row of every match. The exit status is 0 when something matched,
1 when nothing did, 2 for a bad pattern or usage.

How a cell becomes a source:

- values keep their type through the data-type code the reader gives them:
  "n" for numbers, "b" for booleans, "d" for date-times (written as
  "YYYY-MM-DD HH:MM:SS", the text vorka reads as a date-time; with a
  fraction of a second it stays a text), "s" for texts and error values;
- a formula cell gets "f", its formula, and the value the spreadsheet program
  last computed for it (none when the file was written by a program that does
  not compute formulas);
- the style id is the cell's named style, None for the default one;
- empty cells are left out.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, TypedDict

import vorka.xlsx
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


def cell_source(cell: dict[str, Any], cached_values: bool) -> CellSource | None:
    """The source of one cell of Book.to_dict(), or None for an empty one."""
    value: SourceValue = cell["value"]
    code: str = cell["data_type"]
    formula: str | None = cell.get("formula")
    if formula is None and value is None:
        return None
    if code == "d" and isinstance(value, str):
        value = value.replace("T", " ")
    if formula is not None and not cached_values:
        value = None
    return {
        "row": cell["row"],
        "column": cell["column"],
        "value": value,
        "formula": formula,
        "data_type": code,
        "style_id": cell.get("style_id"),
    }


def load_sheet_sources(
    path: str | os.PathLike[str],
    *,
    cached_values: bool = True,
) -> list[SheetSource]:
    """The worksheets of an .xlsx file as sheet sources, in workbook order.

    Formula cells carry the values last computed for them unless
    cached_values is false. Chart sheets hold no cells and are left out.
    """
    sources: list[SheetSource] = []
    for sheet in vorka.xlsx.read(path).to_dict()["sheets"]:
        cells = [c for c in (cell_source(cell, cached_values) for cell in sheet["cells"]) if c is not None]
        sources.append(
            {
                "name": sheet["name"],
                "sheet_state": sheet["sheet_state"],
                "merge_cells": [list(m) for m in sheet["merge_cells"]],
                "cells": cells,
            }
        )
    return sources


def load_finder(path: str | os.PathLike[str], *, cached_values: bool = True) -> Finder:
    """A finder over the worksheets of an .xlsx file."""
    return Finder(list(load_sheet_sources(path, cached_values=cached_values)))


@dataclass(frozen=True)
class Match:
    sheet: ReadableSheet
    cell: ReadableCell

    def __str__(self) -> str:
        return f"{self.sheet.name}!{self.cell.letter}: {self.cell.value}"


def search(
    finder: Finder, pattern: str, *, exact: bool = False, sheet_names: Sequence[str] | None = None
) -> list[Match]:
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
    parser = argparse.ArgumentParser(prog="xlsx_search.py", description="Search the cells of an .xlsx file.")
    parser.add_argument("file", help="the .xlsx file")
    parser.add_argument("pattern", help="a regular expression, matched ignoring case")
    parser.add_argument(
        "--exact", action="store_true", help="match the whole cell text, case included, instead of a regular expression"
    )
    parser.add_argument(
        "--sheet", action="append", metavar="NAME", help="search only this sheet (may be given more than once)"
    )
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
