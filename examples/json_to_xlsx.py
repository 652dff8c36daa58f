"""Turns the JSON document of a vorka book into an .xlsx file.

vorka keeps a book's content as one JSON document (`Book.to_json()`, or
`Book.to_dict()` for the same content as Python objects). This script
rebuilds a `vorka.Book` from such a document, adjusting what an .xlsx file
cannot hold, and writes it with `vorka.xlsx.write`:

    python examples/json_to_xlsx.py report.json out.xlsx

What is carried over, sheet by sheet:

- the sheet name and state ("hidden" and "veryHidden" sheets stay hidden);
- every cell value with its type: texts, integers, floating-point numbers,
  booleans, and date-times (the ISO text with a "T" of cells coded "d");
- the formula of every cell coded "f", stored with the document's value as
  its last result (spreadsheet programs compute it again on open);
- merged ranges, comments with their authors, row heights and hidden rows,
  column widths and hidden columns;
- the style id of a cell, as a named style of that name: "header", "title"
  and "total" get the looks of `STYLE_LOOKS`, any other id a style without
  formats (a date-time still shows as a date).

Not carried over: outline levels and collapsed flags of rows and columns,
and a sheet's default row height and column width. A `Book` has no setters
for them, so every sheet gets vorka's defaults (`DEFAULT_ROW_HEIGHT`,
`DEFAULT_COLUMN_WIDTH`). `hidden_value` has no place in an .xlsx file.

A vorka book can hold what an .xlsx file cannot, and the script adjusts:

- Rows and columns are numbered from 1 in .xlsx and end at row 1048576 and
  column 16384 (XFD). Cells, merged ranges, comments and row or column
  settings at row 0, at column 0 or past those limits are skipped and counted
  in `Conversion.skipped`.
- A merged range is normalised to start <= end; a range that covers a single
  cell, or overlaps a range kept before it, is skipped.
- Sheet names are made valid: control characters are removed, the characters
  []:*?/\\ become "_", the name is cut to 31 characters and loses apostrophes
  at either end, an empty name becomes "Sheet", and a name already taken (in
  any case) gets a number. States other than hidden ones become "visible",
  and when every sheet is hidden the first one is shown, since a workbook
  needs one visible sheet.
- Texts and comments are cut to the 32767 characters a cell holds, counted in
  UTF-16 units as spreadsheet programs count them. A longer formula is left
  out (counted as "formulas") and the cell keeps its value. Control
  characters stay: the writer stores them escaped, so they read back as they
  were. A text starting with "=" stays a text.
- Style ids lose their control characters and are cut to 255 characters, the
  limits of a style name; an id left empty is dropped.
- A cell without a value (null, which is also how a non-finite number is
  written) is an empty cell.
- A text that vorka reads as another kind of value ("12", "true",
  "2024-03-01 10:00:00") becomes that value: a book holds no such text, so
  only a document written by other means can carry one.
- Date-times are stored to the millisecond, the precision of the file's date
  serials. A date-time before 1900, where the file's date system starts, or
  one that Python's datetime cannot hold, is written as the text of the
  document.
- Row heights above 409 points become 409 and column widths above 255 become
  255; a negative or non-finite size leaves the default.
- Comments at one position are combined into one, since a cell holds one
  comment; a comment on a cell covered by a merged range moves to the
  range's top-left cell.
"""

from __future__ import annotations

import json
import math
import os
import re
import sys
from collections import Counter
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any, NotRequired, TypedDict, cast

import vorka
import vorka.xlsx

MAX_ROW = 1_048_576
MAX_COLUMN = 16_384
MAX_TEXT = 32_767
MAX_SHEET_TITLE = 31
MAX_STYLE_NAME = 255
MAX_ROW_HEIGHT = 409.0
MAX_COLUMN_WIDTH = 255.0
FIRST_YEAR = 1900  # the first year of the file's date system
INT32 = range(-(2**31), 2**31)


# --- the document --------------------------------------------------------------


class CellDoc(TypedDict):
    row: int
    column: int
    value: str | int | float | bool | None
    formula: NotRequired[str]
    data_type: str
    style_id: NotRequired[str]
    hidden_value: NotRequired[str]


class RowDoc(TypedDict):
    row_num: int
    height: float | None
    hidden: bool
    collapsed: bool
    level: int


class ColumnDoc(TypedDict):
    col_num: int
    width: float | None
    hidden: bool
    collapsed: bool
    level: int


class RowDimensionsDoc(TypedDict):
    rows: NotRequired[dict[str, RowDoc]]
    default_height: float | None


class ColumnDimensionsDoc(TypedDict):
    columns: NotRequired[dict[str, ColumnDoc]]
    default_width: float | None


class CommentDoc(TypedDict):
    row: int
    column: int
    author: str
    text: str


class SheetDoc(TypedDict):
    name: str
    sheet_state: str
    merge_cells: list[list[int]]
    cells: list[CellDoc]
    row_dimensions: RowDimensionsDoc
    column_dimensions: ColumnDimensionsDoc
    comments: list[CommentDoc]


class Document(TypedDict):
    sheets: list[SheetDoc]


def load_document(source: str | os.PathLike[str] | Mapping[str, Any]) -> Document:
    """The document from a JSON file, or the `to_dict()` result itself."""
    if isinstance(source, Mapping):
        return cast(Document, source)
    with open(source, encoding="utf-8") as stream:
        return cast(Document, json.load(stream))


# --- the conversion ------------------------------------------------------------


@dataclass
class Conversion:
    """The book rebuilt from a document, with what had to be left out.

    `skipped` counts by kind ("cells", "merges", "comments", "rows",
    "columns", "formulas") what has no place in an .xlsx file.
    """

    book: vorka.Book
    cells: int = 0
    skipped: Counter[str] = field(default_factory=Counter)


# The looks of the style ids that the reports use, as style properties of
# vorka.xlsx.write; other ids get a named style without formats.
STYLE_LOOKS: dict[str, dict[str, Any]] = {
    "title": {"bold": True, "font_size": 14},
    "header": {"bold": True, "border": "thin", "fill_color": "#DDEBF7"},
    "total": {"bold": True, "border": "thin"},
}

_DATETIME = re.compile(
    r"(?P<year>\d{4})-(?P<month>\d\d)-(?P<day>\d\d)T"
    r"(?P<hour>\d\d):(?P<minute>\d\d):(?P<second>\d\d)(?:\.(?P<fraction>\d{1,9}))?"
)
# What a sheet name or a style id cannot hold: XML has no place for these
# characters in the attributes they are written to.
_CONTROL = re.compile(r"[\x00-\x1f\ufffe\uffff]")


def parse_datetime(text: str) -> datetime | None:
    """A date-time from the ISO text of the document, or None when Python cannot hold it.

    Sub-microsecond digits are dropped, and so is a leap second (second 60
    becomes 59), neither of which a Python datetime keeps.
    """
    match = _DATETIME.fullmatch(text)
    if match is None:
        return None
    fraction = (match["fraction"] or "").ljust(6, "0")[:6]
    try:
        return datetime(
            int(match["year"]),
            int(match["month"]),
            int(match["day"]),
            int(match["hour"]),
            int(match["minute"]),
            min(int(match["second"]), 59),
            int(fraction),
        )
    except ValueError:
        return None


def in_grid(row: int, column: int) -> bool:
    return 1 <= row <= MAX_ROW and 1 <= column <= MAX_COLUMN


def utf16_length(text: str) -> int:
    return len(text) + sum(1 for ch in text if ord(ch) > 0xFFFF)


def cut(text: str, limit: int) -> str:
    """text cut to at most limit UTF-16 units, never inside a surrogate pair."""
    if len(text) * 2 <= limit:
        return text  # even all pairs would fit
    units = 0
    for i, ch in enumerate(text):
        units += 2 if ord(ch) > 0xFFFF else 1
        if units > limit:
            return text[:i]
    return text


def sheet_title(name: str, taken: set[str]) -> str:
    """A valid, unused sheet title for name; taken holds the used ones case-folded."""
    base = re.sub(r"[\\*?:/\[\]]", "_", _CONTROL.sub("", name))
    # Cut before stripping, so that the cut cannot leave an apostrophe at the end.
    base = cut(base, MAX_SHEET_TITLE).strip("'") or "Sheet"
    title, number = base, 1
    while title.casefold() in taken:
        number += 1
        suffix = f" ({number})"
        title = cut(base, MAX_SHEET_TITLE - len(suffix)) + suffix
    taken.add(title.casefold())
    return title


def sheet_state(state: str) -> str:
    return {"hidden": "hidden", "veryhidden": "veryHidden"}.get(state.lower(), "visible")


def style_name(style_id: str) -> str:
    """The style id as a style name can hold it; empty when nothing is left."""
    return cut(_CONTROL.sub("", style_id), MAX_STYLE_NAME)


def write_value(cell: vorka.Cell, doc: CellDoc) -> None:
    value = doc["value"]
    if isinstance(value, str):
        moment = parse_datetime(value) if doc["data_type"] == "d" else None
        if moment is not None and moment.year >= FIRST_YEAR:
            cell.set_value_datetime(moment)
        else:
            cell.value = cut(value, MAX_TEXT)
    elif isinstance(value, bool):
        cell.set_value_bool(value)
    elif isinstance(value, int) and value in INT32:
        cell.set_value_integer(value)
    elif isinstance(value, int | float) and math.isfinite(value):
        cell.set_value_number(float(value))


def write_cells(sheet: vorka.Sheet, cells: Iterable[CellDoc], result: Conversion) -> None:
    for doc in cells:
        if not in_grid(doc["row"], doc["column"]):
            result.skipped["cells"] += 1
            continue
        cell = sheet.cell(doc["row"], doc["column"])
        write_value(cell, doc)  # before the formula: a new value clears it
        formula = doc.get("formula")
        if doc["data_type"] == "f" and formula is not None:
            formula = formula if formula.startswith("=") else "=" + formula
            if utf16_length(formula) <= MAX_TEXT:
                cell.formula = formula
            else:
                result.skipped["formulas"] += 1
        style = style_name(doc.get("style_id") or "")
        if style:
            cell.style = style
        result.cells += 1


Bounds = tuple[int, int, int, int]  # start_row, end_row, start_col, end_col


def write_merges(sheet: vorka.Sheet, merges: Iterable[list[int]], result: Conversion) -> list[Bounds]:
    kept: list[Bounds] = []
    for merge in merges:
        start_row, end_row, start_col, end_col = (list(merge) + [0, 0, 0, 0])[:4]
        start_row, end_row = sorted((start_row, end_row))
        start_col, end_col = sorted((start_col, end_col))
        bounds = (start_row, end_row, start_col, end_col)
        single = start_row == end_row and start_col == end_col
        if (
            single
            or not in_grid(start_row, start_col)
            or not in_grid(end_row, end_col)
            or any(overlaps(bounds, other) for other in kept)
        ):
            result.skipped["merges"] += 1
            continue
        sheet.add_merge_cells(*bounds)
        kept.append(bounds)
    return kept


def overlaps(a: Bounds, b: Bounds) -> bool:
    return a[0] <= b[1] and b[0] <= a[1] and a[2] <= b[3] and b[2] <= a[3]


def write_comments(
    sheet: vorka.Sheet, comments: Iterable[CommentDoc], merges: list[Bounds], result: Conversion
) -> None:
    at: dict[tuple[int, int], list[CommentDoc]] = {}
    for doc in comments:
        row, column = doc["row"], doc["column"]
        if not in_grid(row, column):
            result.skipped["comments"] += 1
            continue
        for start_row, end_row, start_col, end_col in merges:
            if start_row <= row <= end_row and start_col <= column <= end_col:
                row, column = start_row, start_col
                break
        at.setdefault((row, column), []).append(doc)
    for (row, column), docs in at.items():
        authors = list(dict.fromkeys(doc["author"] for doc in docs))
        if len(authors) == 1:
            text = "\n".join(doc["text"] for doc in docs)
        else:
            text = "\n".join(f"{doc['author']}: {doc['text']}" for doc in docs)
        sheet.add_comment(row, column, cut(text, MAX_TEXT), ", ".join(authors))


def usable_size(value: float | None, limit: float) -> float | None:
    if value is None or not math.isfinite(value) or value < 0:
        return None
    return min(value, limit)


def write_dimensions(sheet: vorka.Sheet, doc: SheetDoc, result: Conversion) -> None:
    for row in doc["row_dimensions"].get("rows", {}).values():
        number = row["row_num"]
        if not 1 <= number <= MAX_ROW:
            result.skipped["rows"] += 1
            continue
        height = usable_size(row["height"], MAX_ROW_HEIGHT)
        if height is not None:
            sheet.set_height_row(number, height)
        if row["hidden"]:
            sheet.set_hidden_row(number, True)
    for column in doc["column_dimensions"].get("columns", {}).values():
        number = column["col_num"]
        if not 1 <= number <= MAX_COLUMN:
            result.skipped["columns"] += 1
            continue
        width = usable_size(column["width"], MAX_COLUMN_WIDTH)
        if width is not None:
            sheet.set_width_column(number, width)
        if column["hidden"]:
            sheet.set_hidden_column(number, True)


def document_to_book(document: Document | Mapping[str, Any]) -> Conversion:
    """A book holding the sheets of the document, as an .xlsx file can hold them."""
    doc = cast(Document, document)
    result = Conversion(vorka.Book())
    book = result.book
    taken: set[str] = set()
    for sheet_doc in doc["sheets"]:
        sheet = book.add_sheet(sheet_title(sheet_doc["name"], taken), sheet_state(sheet_doc["sheet_state"]))
        write_cells(sheet, sheet_doc["cells"], result)
        merges = write_merges(sheet, sheet_doc["merge_cells"], result)
        write_comments(sheet, sheet_doc["comments"], merges, result)
        write_dimensions(sheet, sheet_doc, result)

    if not book.sheets:
        book.add_sheet("Sheet")  # a workbook has at least one sheet
    if all(sheet.sheet_state != "visible" for sheet in book.sheets):
        book.sheets[0].set_sheet_state("visible")
    return result


def json_to_xlsx(source: str | os.PathLike[str] | Mapping[str, Any], output: str | os.PathLike[str]) -> Conversion:
    """Writes the document (a JSON file or the `to_dict()` result) as an .xlsx file."""
    result = document_to_book(load_document(source))
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    vorka.xlsx.write(result.book, output, styles=STYLE_LOOKS)
    return result


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(f"usage: {Path(argv[0]).name} REPORT.json OUT.xlsx", file=sys.stderr)
        return 2
    result = json_to_xlsx(argv[1], argv[2])
    print(f"wrote {argv[2]}: {len(result.book.sheets)} sheets, {result.cells} cells")
    for kind, count in sorted(result.skipped.items()):
        print(f"  skipped {count} {kind} outside the .xlsx grid or not representable")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
