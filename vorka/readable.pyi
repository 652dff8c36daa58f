# Type stubs for vorka.readable: read-only snapshots of workbook-like Python
# objects, the sheet finder, and the searches over lists of cell-like objects.
#
# A sheet source is any object (or dict) with name, sheet_state, merge_cells
# and cells; a cell source has row, column, value, formula, data_type and
# style_id. Sources are read by attribute or key, so they are typed as Any.
# The `sheets` and `cells` arguments must be lists (or list subclasses): a
# tuple or other sequence is refused.

from collections.abc import Sequence
from typing import Any, Self, final

__all__ = [
    "Finder",
    "ReadableSheet",
    "ReadableCell",
    "create_finder",
    "find_cell_by_coords",
    "find_value_by_coords",
    "find_cell_by_regex",
    "find_cell_by_str",
    "find_cell_by_letter",
    "find_cells_by_regex",
    "find_cells_by_str",
    "find_cells_for_rows_by_regex",
    "find_cells_for_cols_by_regex",
    "find_cells_multi_regex",
    "find_cells_between_regex",
    "find_cells_range_rows",
    "find_cells_range_cols",
    "find_values_by_col_rows",
    "find_values_by_row_cols",
]

@final
class ReadableCell:
    """A read-only snapshot of a cell source, made by the searches and ``ReadableSheet``.

    It reads like ``vorka.Cell`` and cannot be changed or constructed from Python.
    """

    @property
    def row(self) -> int:
        """The cell's row number."""
    @property
    def column(self) -> int:
        """The cell's column number."""
    @property
    def letter(self) -> str:
        """The cell's letter coordinate, such as "B7"."""
    @property
    def value(self) -> str:
        """The value as text, in the same form as ``vorka.Cell.value``; "" when empty."""
    @property
    def formula(self) -> str | None:
        """The source's formula as text, or None."""
    @property
    def style(self) -> str | None:
        """The source's style_id as text, or None."""
    @property
    def data_type(self) -> str:
        """The source's data-type code as text, such as "s", "n", "b", "d" or "f"."""
    @property
    def is_formula(self) -> bool:
        """True when the cell has a formula and the data-type code "f"."""
    @property
    def is_value_bool(self) -> bool:
        """True when the value is a boolean."""
    @property
    def is_value_numeric(self) -> bool:
        """True when the value is a number (a float); False for an integer."""
    @property
    def is_value_integer(self) -> bool:
        """True when the value is an integer (signed 32-bit)."""
    @property
    def is_value_datetime(self) -> bool:
        """True when the value is a date-time."""
    @property
    def is_value_empty(self) -> bool:
        """True when the cell has no value."""

@final
class ReadableSheet:
    """A read-only snapshot of a sheet source, from a ``Finder``.

    It holds what the source held when the finder was made; later changes to the source do not
    show. Its searches run without the interpreter lock and return ``ReadableCell`` objects. Row
    numbers are 0..2**32-1 and column numbers 0..65535: a number outside raises OverflowError, a
    non-integer TypeError. It cannot be constructed from Python.
    """

    @property
    def name(self) -> str:
        """The source's name as text."""
    @property
    def sheet_state(self) -> str:
        """The source's sheet_state as text."""
    @property
    def max_row(self) -> int:
        """The largest row number of the cells, 0 when there are none."""
    @property
    def max_column(self) -> int:
        """The largest column number of the cells, 0 when there are none."""
    @property
    def cells(self) -> list[ReadableCell]:
        """A new list of the cells, ascending by (row, column); of two sources at one position, the later."""
    @property
    def merge_cells(self) -> list[tuple[int, int, int, int]]:
        """A new list of the merged ranges as (start_row, end_row, start_col, end_col)."""
    def get_value_cell(self, row: int, col: int) -> str:
        """Returns the value text of the cell at (``row``, ``col``), or "" when there is none."""
    def get_cells_by_range(
        self,
        start_row: int | None = None,
        end_row: int | None = None,
        start_col: int | None = None,
        end_col: int | None = None,
    ) -> list[ReadableCell]:
        """Returns the cells in a rectangle (bounds inclusive), ascending by (row, column).

        A bound left None defaults to rows 1..1048576 and columns 1..16384.
        """
    def find_cell_by_str(self, value: str) -> ReadableCell | None:
        """Returns a cell whose value text equals ``value``, both trimmed of white space; None when none does.

        The comparison is case-sensitive. Raises TypeError when ``value`` is not a str.
        """
    def find_cells_by_str(self, value: str) -> list[ReadableCell]:
        """Returns every cell whose trimmed value text equals the trimmed ``value``, ascending by (row, column)."""
    def find_cell_by_regex(self, regex: str) -> ReadableCell | None:
        """Returns a cell whose value text ``regex`` matches somewhere, or None.

        Patterns are case-insensitive unless they turn it off with "(?-i)". Raises RuntimeError when
        ``regex`` does not compile.
        """
    def find_cells_by_regex(self, regex: str) -> list[ReadableCell]:
        """Returns every cell whose value text ``regex`` matches somewhere, ascending by (row, column).

        Raises RuntimeError when ``regex`` does not compile.
        """
    def find_cell_by_coords(self, row: int, col: int) -> ReadableCell | None:
        """Returns the cell at (``row``, ``col``), or None when there is none."""
    def find_cell_by_letter(self, letter: str) -> ReadableCell | None:
        """Returns the cell at a letter coordinate such as "B7" or "$b$7", or None when there is none.

        Raises ValueError when ``letter`` is not a letter coordinate.
        """
    def find_value_by_coords(self, row: int, col: int) -> str | None:
        """Returns the value text of the cell at (``row``, ``col``), or None when there is none."""
    def find_cells_range_cols(self, start_col: int, end_col: int) -> list[ReadableCell]:
        """Returns the cells in columns ``start_col`` to ``end_col`` (inclusive), ascending by (row, column)."""
    def find_cells_range_rows(self, start_row: int, end_row: int) -> list[ReadableCell]:
        """Returns the cells in rows ``start_row`` to ``end_row`` (inclusive), ascending by (row, column)."""
    def find_cells_multi_regex(self, before_regex: str, after_regex: str) -> list[ReadableCell]:
        """Returns the start and end markers of the sections, ascending by (row, column).

        A cell matching ``before_regex`` starts a section and the next cell matching ``after_regex``
        ends it. Raises RuntimeError when a pattern does not compile.
        """
    def find_cells_between_regex(self, before_regex: str, after_regex: str) -> list[ReadableCell]:
        """Returns the cells in the rows from the first start marker to its end marker (inclusive).

        Without an end marker, every row from the start marker's; without a start marker, [].
        Raises RuntimeError when a pattern does not compile.
        """
    def find_values_by_col_rows(self, col: int, rows: Sequence[int]) -> list[str]:
        """Returns the value texts of the cells in column ``col`` whose row is in ``rows``, one per cell.

        Raises TypeError when ``rows`` is a str or not a sequence of integers.
        """
    def find_values_by_row_cols(self, row: int, cols: Sequence[int]) -> list[str]:
        """Returns the value texts of the cells in row ``row`` whose column is in ``cols``, one per cell.

        Raises TypeError when ``cols`` is a str or not a sequence of integers.
        """
    def find_cells_for_cols_by_regex(self, regex: str, row_stop: int) -> list[ReadableCell]:
        """Returns the cells in rows up to ``row_stop`` whose value text ``regex`` matches.

        Raises RuntimeError when ``regex`` does not compile.
        """
    def find_cells_for_rows_by_regex(self, regex: str, col_stop: int) -> list[ReadableCell]:
        """Returns the cells in columns up to ``col_stop`` whose value text ``regex`` matches.

        Raises RuntimeError when ``regex`` does not compile.
        """

@final
class Finder:
    """Read-only snapshots of a list of sheet sources, and the searches that pick sheets among them."""

    def __new__(cls, sheets: list[Any]) -> Self:
        """Snapshots every sheet source of the list ``sheets``, with its cells.

        Raises TypeError when ``sheets`` or a source's cells is not a list, KeyError or AttributeError
        when a source lacks a field; an exception raised by a source passes through.
        """
    @property
    def sheets(self) -> list[ReadableSheet]:
        """A new list of the sheet snapshots, in the order of the sources."""
    def get_sheet_index(self, idx: int) -> ReadableSheet | None:
        """Returns the sheet at position ``idx`` (from 0), or None; a negative index gives None.

        Raises OverflowError when ``idx`` is outside the signed 32-bit range.
        """
    def find_sheet_by_name(self, name: str) -> ReadableSheet | None:
        """Returns the first sheet named exactly ``name``, or None."""
    def find_sheet_by_regex(self, pattern: str) -> ReadableSheet | None:
        """Returns the first sheet whose name ``pattern`` matches somewhere, or None.

        The match is case-sensitive unless the pattern says "(?i)". Raises RuntimeError when
        ``pattern`` does not compile.
        """
    # name_list may be any sequence of names except a single str.
    def get_sheets_with_names(self, name_list: Sequence[str]) -> list[ReadableSheet]:
        """Returns the sheets whose name is one of ``name_list``, in order.

        Raises TypeError when ``name_list`` is a str, not a sequence, or holds something other than str.
        """
    def get_sheets_without_names(self, name_list: Sequence[str]) -> list[ReadableSheet]:
        """Returns the sheets whose name is none of ``name_list``, in order.

        Raises TypeError when ``name_list`` is a str, not a sequence, or holds something other than str.
        """

def create_finder(sheets: list[Any]) -> Finder:
    """Returns ``Finder(sheets)``; part of the work runs without the interpreter lock.

    Raises as ``Finder`` does.
    """

def find_cell_by_coords(row: int, col: int, cells: list[Any]) -> ReadableCell | None:
    """Returns the first cell of ``cells`` at (``row``, ``col``), or None.

    Raises TypeError when ``cells`` is not a list, OverflowError for a row outside 0..2**32-1 or a
    column outside 0..65535.
    """

def find_value_by_coords(row: int, col: int, cells: list[Any]) -> str | None:
    """Returns the value text of the first cell of ``cells`` at (``row``, ``col``), or None."""

def find_cell_by_regex(regex: str, cells: list[Any]) -> ReadableCell | None:
    """Returns the first cell of ``cells`` whose value text ``regex`` matches somewhere, or None.

    Patterns are case-insensitive unless they turn it off with "(?-i)". Raises RuntimeError when
    ``regex`` does not compile, TypeError when ``cells`` is not a list.
    """

def find_cell_by_str(value: str, cells: list[Any]) -> ReadableCell | None:
    """Returns the first cell of ``cells`` whose value text equals ``value``, both trimmed of white space.

    Returns None when none does. Raises TypeError when ``cells`` is not a list.
    """

def find_cell_by_letter(letter: str, cells: list[Any]) -> ReadableCell | None:
    """Returns the first cell of ``cells`` at a letter coordinate such as "B7" or "$b$7", or None.

    Raises ValueError when ``letter`` is not a letter coordinate.
    """

def find_cells_by_regex(regex: str, cells: list[Any]) -> list[ReadableCell]:
    """Returns the cells of ``cells`` whose value text ``regex`` matches somewhere, in list order.

    Raises RuntimeError when ``regex`` does not compile.
    """

def find_cells_by_str(value: str, cells: list[Any]) -> list[ReadableCell]:
    """Returns the cells of ``cells`` whose trimmed value text equals the trimmed ``value``, in list order."""

def find_cells_for_rows_by_regex(regex: str, col_stop: int, cells: list[Any]) -> list[ReadableCell]:
    """Returns the cells of ``cells`` in columns up to ``col_stop`` whose value text ``regex`` matches.

    Raises RuntimeError when ``regex`` does not compile.
    """

def find_cells_for_cols_by_regex(regex: str, row_stop: int, cells: list[Any]) -> list[ReadableCell]:
    """Returns the cells of ``cells`` in rows up to ``row_stop`` whose value text ``regex`` matches.

    Raises RuntimeError when ``regex`` does not compile.
    """

def find_cells_multi_regex(before_regex: str, after_regex: str, cells: list[Any]) -> list[ReadableCell]:
    """Returns the start and end markers of the sections of ``cells``, in list order.

    A cell matching ``before_regex`` starts a section and the next cell matching ``after_regex``
    ends it. Raises RuntimeError when a pattern does not compile.
    """

def find_cells_between_regex(before_regex: str, after_regex: str, cells: list[Any]) -> list[ReadableCell]:
    """Returns the cells of ``cells`` in the rows from the first start marker to its end marker (inclusive).

    Without an end marker, every row from the start marker's; without a start marker, [].
    Raises RuntimeError when a pattern does not compile.
    """

def find_cells_range_rows(start_row: int, end_row: int, cells: list[Any]) -> list[ReadableCell]:
    """Returns the cells of ``cells`` in rows ``start_row`` to ``end_row`` (inclusive), in list order."""

def find_cells_range_cols(start_col: int, end_col: int, cells: list[Any]) -> list[ReadableCell]:
    """Returns the cells of ``cells`` in columns ``start_col`` to ``end_col`` (inclusive), in list order."""

def find_values_by_col_rows(col: int, rows: Sequence[int], cells: list[Any]) -> list[str]:
    """Returns the value texts of the cells in column ``col`` whose row is in ``rows``, in list order.

    Raises TypeError when ``rows`` is a str or not a sequence of integers.
    """

def find_values_by_row_cols(row: int, cols: Sequence[int], cells: list[Any]) -> list[str]:
    """Returns the value texts of the cells in row ``row`` whose column is in ``cols``, in list order.

    Raises TypeError when ``cols`` is a str or not a sequence of integers.
    """
