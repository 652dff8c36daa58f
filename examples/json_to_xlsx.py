"""Turns the JSON document of a vorka book into an .xlsx file with openpyxl.

vorka writes a book only as a JSON document (`Book.to_json()`, or
`Book.to_dict()` for the same content as Python objects); this script is the
report writer that turns that document into a spreadsheet file:

    python examples/json_to_xlsx.py report.json out.xlsx

What is carried over, sheet by sheet:

- the sheet name and state ("hidden" and "veryHidden" sheets stay hidden);
- every cell value with its type: texts, integers, floating-point numbers,
  booleans, and date-times (the ISO text with a "T" of cells coded "d");
- the formula of every cell coded "f" (the spreadsheet program computes its
  value when it opens the file; .xlsx written here carries no cached result);
- merged ranges, comments with their authors, row heights and hidden rows,
  column widths and hidden columns, outline levels, the sheet's default row
  height and column width;
- the style id of a cell, as a named style of that name: "header", "title"
  and "total" get a look of their own, any other id an unformatted style.

A vorka book can hold what an .xlsx file cannot, and the writer adjusts:

- Rows and columns are numbered from 1 in .xlsx and end at row 1048576 and
  column 16384 (XFD). Cells, merged ranges, comments and row or column
  settings at row 0, at column 0 or past those limits are skipped and counted
  in `Conversion.skipped`.
- A merged range is normalised to start <= end; a range that covers a single
  cell, or overlaps a range kept before it, is skipped.
- Sheet names are made valid: the characters []:*?/\\ become "_", the name is
  cut to 31 characters, an empty name becomes "Sheet", and a name already
  taken (in any case) gets a number. States other than hidden ones become
  "visible", and when every sheet is hidden the first one is shown, since a
  workbook needs one visible sheet.
- Control characters that .xlsx cannot store are removed from texts, and texts
  are cut to the 32767 characters a cell holds. A text starting with "=" stays
  a text. A cell without a value (null, which is also how a non-finite number
  is written) is left empty.
- Date-times keep microseconds (finer digits are dropped); a year that
  Python's datetime cannot hold is written as the text of the document.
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

from openpyxl import Workbook
from openpyxl.cell.cell import ILLEGAL_CHARACTERS_RE, Cell, MergedCell
from openpyxl.comments import Comment
from openpyxl.styles import Border, Font, NamedStyle, PatternFill, Side
from openpyxl.utils import get_column_letter
from openpyxl.worksheet.worksheet import Worksheet

MAX_ROW = 1_048_576
MAX_COLUMN = 16_384
MAX_TEXT = 32_767
MAX_SHEET_TITLE = 31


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
    """The workbook made from a document, with what had to be left out.

    `skipped` counts by kind ("cells", "merges", "comments", "rows",
    "columns") what has no place in an .xlsx file.
    """

    workbook: Workbook
    cells: int = 0
    skipped: Counter[str] = field(default_factory=Counter)


# The looks of the style ids that the reports use; other ids get a named style
# without formatting, so the id still reaches the file.
_THIN = Side(style="thin")
STYLE_LOOKS: dict[str, dict[str, Any]] = {
    "title": {"font": Font(bold=True, size=14)},
    "header": {"font": Font(bold=True), "border": Border(bottom=_THIN),
               "fill": PatternFill("solid", fgColor="DDEBF7")},
    "total": {"font": Font(bold=True), "border": Border(top=_THIN)},
}

_DATETIME = re.compile(
    r"(?P<year>\d{4})-(?P<month>\d\d)-(?P<day>\d\d)T"
    r"(?P<hour>\d\d):(?P<minute>\d\d):(?P<second>\d\d)(?:\.(?P<fraction>\d{1,9}))?")


def parse_datetime(text: str) -> datetime | None:
    """A date-time from the ISO text of the document, or None when Python cannot hold it.

    Sub-microsecond digits are dropped, and so is a leap second (second 60
    becomes 59), neither of which a Python datetime or a spreadsheet keeps.
    """
    match = _DATETIME.fullmatch(text)
    if match is None:
        return None
    fraction = (match["fraction"] or "").ljust(6, "0")[:6]
    try:
        return datetime(int(match["year"]), int(match["month"]), int(match["day"]),
                        int(match["hour"]), int(match["minute"]), min(int(match["second"]), 59),
                        int(fraction))
    except ValueError:
        return None


def in_grid(row: int, column: int) -> bool:
    return 1 <= row <= MAX_ROW and 1 <= column <= MAX_COLUMN


def clean_text(text: str) -> str:
    return ILLEGAL_CHARACTERS_RE.sub("", text)[:MAX_TEXT]


def sheet_title(name: str, taken: set[str]) -> str:
    """A valid, unused sheet title for name; taken holds the used ones in lower case."""
    base = re.sub(r"[\\*?:/\[\]]", "_", clean_text(name)).strip("'")[:MAX_SHEET_TITLE] or "Sheet"
    title, number = base, 1
    while title.lower() in taken:
        number += 1
        suffix = f" ({number})"
        title = base[:MAX_SHEET_TITLE - len(suffix)] + suffix
    taken.add(title.lower())
    return title


def sheet_state(state: str) -> str:
    return {"hidden": "hidden", "veryhidden": "veryHidden"}.get(state.lower(), "visible")


def write_value(cell: Cell, doc: CellDoc) -> None:
    formula = doc.get("formula")
    if doc["data_type"] == "f" and formula is not None:
        cell.value = formula if formula.startswith("=") else "=" + formula
        return
    value = doc["value"]
    if isinstance(value, str):
        moment = parse_datetime(value) if doc["data_type"] == "d" else None
        if moment is not None:
            cell.value = moment
        else:
            cell.value = clean_text(value)
            cell.data_type = "s"  # a text starting with "=" is not a formula
    elif isinstance(value, float) and not math.isfinite(value):
        return
    elif value is not None:
        cell.value = value  # bool, int or float: the JSON types carry over as they are


def named_style(workbook: Workbook, style_id: str) -> str:
    """The name of the workbook's named style for style_id, added on first use."""
    style_id = clean_text(style_id)
    if style_id not in workbook.named_styles:
        workbook.add_named_style(NamedStyle(name=style_id, **STYLE_LOOKS.get(style_id, {})))
    return style_id


def write_cells(ws: Worksheet, cells: Iterable[CellDoc], result: Conversion) -> None:
    for doc in cells:
        if not in_grid(doc["row"], doc["column"]):
            result.skipped["cells"] += 1
            continue
        cell = ws.cell(doc["row"], doc["column"])
        assert isinstance(cell, Cell), "merges are made after the cells"
        write_value(cell, doc)
        style_id = doc.get("style_id")
        if style_id:
            cell.style = named_style(result.workbook, style_id)
        result.cells += 1


Bounds = tuple[int, int, int, int]  # start_row, end_row, start_col, end_col


def write_merges(ws: Worksheet, merges: Iterable[list[int]], result: Conversion) -> list[Bounds]:
    kept: list[Bounds] = []
    for merge in merges:
        start_row, end_row, start_col, end_col = (list(merge) + [0, 0, 0, 0])[:4]
        start_row, end_row = sorted((start_row, end_row))
        start_col, end_col = sorted((start_col, end_col))
        bounds = (start_row, end_row, start_col, end_col)
        single = start_row == end_row and start_col == end_col
        if (single or not in_grid(start_row, start_col) or not in_grid(end_row, end_col)
                or any(overlaps(bounds, other) for other in kept)):
            result.skipped["merges"] += 1
            continue
        ws.merge_cells(start_row=start_row, end_row=end_row, start_column=start_col,
                       end_column=end_col)
        kept.append(bounds)
    return kept


def overlaps(a: Bounds, b: Bounds) -> bool:
    return a[0] <= b[1] and b[0] <= a[1] and a[2] <= b[3] and b[2] <= a[3]


def write_comments(ws: Worksheet, comments: Iterable[CommentDoc], merges: list[Bounds],
                   result: Conversion) -> None:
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
        cell = ws.cell(row, column)
        assert not isinstance(cell, MergedCell), "comments go to the top-left cell of a range"
        authors = list(dict.fromkeys(doc["author"] for doc in docs))
        if len(authors) == 1:
            text = "\n".join(doc["text"] for doc in docs)
        else:
            text = "\n".join(f"{doc['author']}: {doc['text']}" for doc in docs)
        cell.comment = Comment(clean_text(text), clean_text(", ".join(authors)))


def usable_size(value: float | None) -> float | None:
    return value if value is not None and math.isfinite(value) and value >= 0 else None


def write_dimensions(ws: Worksheet, sheet: SheetDoc, result: Conversion) -> None:
    rows = sheet["row_dimensions"]
    default_height = usable_size(rows.get("default_height"))
    if default_height is not None:
        ws.sheet_format.defaultRowHeight = default_height
        ws.sheet_format.customHeight = True
    for row_doc in rows.get("rows", {}).values():
        number = row_doc["row_num"]
        if not 1 <= number <= MAX_ROW:
            result.skipped["rows"] += 1
            continue
        row = ws.row_dimensions[number]
        row.height = usable_size(row_doc["height"])
        row.hidden = row_doc["hidden"]
        row.outlineLevel = row_doc["level"]
        row.collapsed = row_doc["collapsed"]

    columns = sheet["column_dimensions"]
    default_width = usable_size(columns.get("default_width"))
    if default_width is not None:
        ws.sheet_format.defaultColWidth = default_width
    for column_doc in columns.get("columns", {}).values():
        number = column_doc["col_num"]
        if not 1 <= number <= MAX_COLUMN:
            result.skipped["columns"] += 1
            continue
        column = ws.column_dimensions[get_column_letter(number)]
        width = usable_size(column_doc["width"])
        if width is not None:
            column.width = width
        column.hidden = column_doc["hidden"]
        column.outlineLevel = column_doc["level"]
        column.collapsed = column_doc["collapsed"]


def document_to_workbook(document: Document | Mapping[str, Any]) -> Conversion:
    """An openpyxl workbook holding the sheets of the document."""
    doc = cast(Document, document)
    result = Conversion(Workbook())
    workbook = result.workbook
    workbook.remove(workbook.worksheets[0])  # the empty sheet a new workbook starts with
    taken: set[str] = set()
    for sheet in doc["sheets"]:
        ws = workbook.create_sheet(sheet_title(sheet["name"], taken))
        ws.sheet_state = sheet_state(sheet["sheet_state"])
        write_cells(ws, sheet["cells"], result)
        merges = write_merges(ws, sheet["merge_cells"], result)
        write_comments(ws, sheet["comments"], merges, result)
        write_dimensions(ws, sheet, result)

    if not workbook.worksheets:
        workbook.create_sheet("Sheet")  # a workbook has at least one sheet
    visible = [i for i, ws in enumerate(workbook.worksheets) if ws.sheet_state == "visible"]
    if not visible:
        workbook.worksheets[0].sheet_state = "visible"
        visible = [0]
    workbook.active = visible[0]
    return result


def json_to_xlsx(source: str | os.PathLike[str] | Mapping[str, Any],
                 output: str | os.PathLike[str]) -> Conversion:
    """Writes the document (a JSON file or the `to_dict()` result) as an .xlsx file."""
    result = document_to_workbook(load_document(source))
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    result.workbook.save(output)
    return result


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(f"usage: {Path(argv[0]).name} REPORT.json OUT.xlsx", file=sys.stderr)
        return 2
    result = json_to_xlsx(argv[1], argv[2])
    sheets = len(result.workbook.worksheets)
    print(f"wrote {argv[2]}: {sheets} sheets, {result.cells} cells")
    for kind, count in sorted(result.skipped.items()):
        print(f"  skipped {count} {kind} outside the .xlsx grid or not representable")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
