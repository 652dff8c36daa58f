# Type stubs for the workbook classes of the native module _vorka.
#
# The classes report "vorka" as their module, so they are declared here; the
# stub of _vorka itself re-exports them. Handles are created only by the
# module (Book and Service are the only constructors), and every class except
# Service is final.

from datetime import datetime
from typing import Any, Final, Self, final

from typing_extensions import disjoint_base

from . import readable as readable

__all__ = [
    "__version__",
    "Service",
    "Book",
    "Sheet",
    "Cell",
    "Comment",
    "version",
    "column_number_to_letter",
    "get_letter_coordinate",
    "DEFAULT_ROW_HEIGHT",
    "DEFAULT_COLUMN_WIDTH",
    "readable",
]

__version__: Final[str]
"""The package version, such as "0.12.3"."""

DEFAULT_ROW_HEIGHT: Final[float]
"""The height of a row that has no height of its own: 20.0."""
DEFAULT_COLUMN_WIDTH: Final[float]
"""The width of a column that has no width of its own: 22.5."""

def version() -> str:
    """Returns the package version, the same text as ``__version__``."""

def column_number_to_letter(col: int) -> str:
    """Returns the letters of column number ``col``: 1 gives "A", 28 gives "AB", 0 gives "".

    Raises TypeError when ``col`` is not an integer, OverflowError when it is outside 0..65535.
    """

def get_letter_coordinate(row: int, col: int) -> str:
    """Returns the letter coordinate of a cell: (7, 2) gives "B7"; column 0 gives the row number alone.

    Raises TypeError when an argument is not an integer, OverflowError when ``row`` is outside
    0..2**32-1 or ``col`` outside 0..65535.
    """

@final
class Cell:
    """A live cell of a sheet, made by ``Sheet.cell``, ``Sheet.cells`` and the sheet searches.

    Changes made through it are changes to the sheet and show through every other handle of
    the same cell. It cannot be constructed from Python.
    """

    @property
    def row(self) -> int:
        """The cell's row number; it follows the cell when ``Sheet.delete_rows`` moves it."""
    @property
    def column(self) -> int:
        """The cell's column number; it follows the cell when ``Sheet.delete_cols`` moves it."""
    @property
    def letter(self) -> str:
        """The cell's letter coordinate, such as "B7"."""
    @property
    def value(self) -> str:
        """The value as text: "" when empty, "true" or "false", "42", "1.5", "2024-01-31 10:00:00", ...

        Assigning a str converts it: "true" or "false" in any case gives a boolean, an integer in the
        signed 32-bit range an integer, another decimal number (or "nan", "inf") a number,
        "YYYY-MM-DD hh:mm:ss" a date-time, "" an empty value, anything else text. Assigning removes
        the formula; the style and hidden value stay. Raises TypeError for a value that is not a str.
        """
    @value.setter
    def value(self, value: str) -> None: ...
    @property
    def formula(self) -> str | None:
        """The cell's formula text, or None.

        Assigning a str stores it as the formula and sets the data-type code to "f"; the value stays
        as the cached result. Raises TypeError for a value that is not a str.
        """
    @formula.setter
    def formula(self, value: str) -> None: ...
    @property
    def style(self) -> str | None:
        """The cell's style id, or None. Assigning stores any str; raises TypeError for anything else."""
    @style.setter
    def style(self, value: str) -> None: ...
    @property
    def data_type(self) -> str:
        """The data-type code: "s" (text, empty), "n" (number), "b" (boolean), "d" (date-time) or "f" (formula)."""
    @property
    def hidden_value(self) -> str | None:
        """An extra text kept with the cell, or None; exported by ``Book.to_json``, not written to .xlsx.

        Assigning stores any str; raises TypeError for anything else.
        """
    @hidden_value.setter
    def hidden_value(self, value: str) -> None: ...
    @property
    def is_formula(self) -> bool:
        """True when the cell holds a formula."""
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
    def set_value_number(self, value: float) -> None:
        """Stores ``value`` as a number (data type "n") and removes the formula.

        Raises TypeError when ``value`` cannot be converted to a float, OverflowError for an int too
        large for a float.
        """
    def set_value_integer(self, value: int) -> None:
        """Stores ``value`` as an integer (data type "n") and removes the formula.

        Raises TypeError when ``value`` is not an integer, OverflowError when it is outside
        -2**31..2**31-1.
        """
    def set_value_text(self, value: str) -> None:
        """Stores ``value`` as text without conversion (data type "s"; "007" stays "007") and removes the formula.

        Raises TypeError when ``value`` is not a str.
        """
    def set_value_bool(self, value: bool) -> None:
        """Stores ``value`` as a boolean (data type "b") and removes the formula.

        Raises TypeError unless ``value`` is True or False.
        """
    # A naive date-time: one with tzinfo is refused.
    def set_value_datetime(self, value: datetime) -> None:
        """Stores a naive ``value`` as a date-time (data type "d") and removes the formula.

        Raises TypeError when ``value`` is not a datetime or has a tzinfo.
        """

@final
class Comment:
    """A comment on a cell position of a sheet, from ``Sheet.comments``.

    Changes made through it are changes to the sheet. It cannot be constructed from Python.
    """

    @property
    def author(self) -> str:
        """The comment's author. Assigning stores any str; raises TypeError for anything else."""
    @author.setter
    def author(self, val: str) -> None: ...
    @property
    def text(self) -> str:
        """The comment's text. Assigning stores any str; raises TypeError for anything else."""
    @text.setter
    def text(self, val: str) -> None: ...
    @property
    def coordinate(self) -> tuple[int, int]:
        """The position the comment is on, as (row, column)."""
    @property
    def row(self) -> int:
        """The row the comment is on."""
    @property
    def column(self) -> int:
        """The column the comment is on."""

@final
class Sheet:
    """A worksheet of a ``Book`` or ``Service``: cells, row and column settings, merged ranges, comments.

    Made by ``Book.add_sheet``, ``Book.copy_sheet`` and the sheet look-ups; every handle of one sheet
    sees the same contents. It cannot be constructed from Python. Row numbers are 0..2**32-1 and
    column numbers 0..65535: a number outside raises OverflowError, a non-integer TypeError.
    """

    @property
    def name(self) -> str:
        """The sheet's name. Assigning stores any str (not checked); raises TypeError for anything else."""
    @name.setter
    def name(self, name: str) -> None: ...
    @property
    def sheet_state(self) -> str:
        """The sheet's state, such as "visible", "hidden" or "veryHidden"; set with ``set_sheet_state``."""
    def set_sheet_state(self, state: str) -> None:
        """Sets the sheet's state to any text. Raises TypeError when ``state`` is not a str."""
    @property
    def max_row(self) -> int:
        """The largest row number of the stored cells, 0 when there are none."""
    @property
    def max_column(self) -> int:
        """The largest column number of the stored cells, 0 when there are none."""
    @property
    def cells(self) -> list[Cell]:
        """A new list of every stored cell, ascending by (row, column)."""
    def cell(self, row: int, col: int, value: str | None = None) -> Cell:
        """Returns the cell at (``row``, ``col``), creating an empty one when there is none.

        A ``value`` is converted and stored as by assigning ``Cell.value``. Raises TypeError when
        ``value`` is not a str or None, OverflowError for a position outside the sheet's range.
        """
    def get_value_cell(self, row: int, col: int) -> str:
        """Returns the value text of the cell at (``row``, ``col``), or "" when there is none; creates nothing."""

    # Row and column dimensions.
    def set_height_row(self, row_num: int, val: float) -> None:
        """Sets the height of row ``row_num``. Raises TypeError when ``val`` is not a real number."""
    def set_hidden_row(self, row_num: int, val: bool) -> None:
        """Hides or shows row ``row_num``. Raises TypeError unless ``val`` is True or False."""
    def set_width_column(self, col_num: int, val: float) -> None:
        """Sets the width of column ``col_num``. Raises TypeError when ``val`` is not a real number."""
    def set_hidden_column(self, col_num: int, val: bool) -> None:
        """Hides or shows column ``col_num``. Raises TypeError unless ``val`` is True or False."""
    def get_height_by_row(self, row_num: int) -> float:
        """Returns the height of row ``row_num``, ``DEFAULT_ROW_HEIGHT`` when it has none of its own."""
    def get_hidden_by_row(self, row_num: int) -> bool:
        """Returns True when row ``row_num`` is hidden."""
    def get_width_by_column(self, col_num: int) -> float:
        """Returns the width of column ``col_num``, ``DEFAULT_COLUMN_WIDTH`` when it has none of its own."""
    def get_hidden_by_column(self, col_num: int) -> bool:
        """Returns True when column ``col_num`` is hidden."""

    # Structural deletion.
    def delete_rows(self, idx: int, amount: int) -> None:
        """Deletes the cells of rows ``idx`` to ``idx + amount - 1`` and moves the rows below up by ``amount``.

        Merged ranges, comments and row settings are left as they are. Raises OverflowError when
        ``idx`` or ``amount`` is outside 0..2**32-1.
        """
    def delete_cols(self, idx: int, amount: int) -> None:
        """Deletes the cells of columns ``idx`` to ``idx + amount - 1`` and moves the columns right of them left.

        Merged ranges, comments and column settings are left as they are. Raises OverflowError when
        ``idx`` or ``amount`` is outside 0..65535.
        """

    # Merged ranges, as (start_row, end_row, start_col, end_col), and comments.
    @property
    def merge_cells(self) -> list[tuple[int, int, int, int]]:
        """A new list of the merged ranges as (start_row, end_row, start_col, end_col), in the order added."""
    def add_merge_cells(self, start_row: int, end_row: int, start_col: int, end_col: int) -> None:
        """Adds a merged range, stored as given (``vorka.xlsx.write`` checks it); cells are not touched."""
    @property
    def comments(self) -> list[Comment]:
        """A new list of the sheet's comments, in the order added."""
    def add_comment(self, row: int, col: int, text: str, author: str) -> None:
        """Adds a comment at (``row``, ``col``); no cell is needed there.

        Raises TypeError when ``text`` or ``author`` is not a str.
        """

    # Searches over the sheet's own cells; the cells returned are live.
    def find_cell_by_str(self, value: str) -> Cell | None:
        """Returns a cell whose value text equals ``value``, both trimmed of white space; None when none does.

        The comparison is case-sensitive. Raises TypeError when ``value`` is not a str.
        """
    def find_cells_by_str(self, value: str) -> list[Cell]:
        """Returns every cell whose trimmed value text equals the trimmed ``value``, ascending by (row, column)."""
    def find_cell_by_regex(self, regex: str) -> Cell | None:
        """Returns a cell whose value text ``regex`` matches somewhere, or None.

        Patterns are case-insensitive unless they turn it off with "(?-i)". Raises RuntimeError when
        ``regex`` does not compile.
        """
    def find_cells_by_regex(self, regex: str) -> list[Cell]:
        """Returns every cell whose value text ``regex`` matches somewhere, ascending by (row, column).

        Raises RuntimeError when ``regex`` does not compile.
        """
    def find_cell_by_letter(self, letter: str) -> Cell | None:
        """Returns the cell at a letter coordinate such as "B7" or "$b$7", or None when there is none.

        Raises ValueError when ``letter`` is not a letter coordinate.
        """
    def find_value_by_coords(self, row: int, col: int) -> str | None:
        """Returns the value text of the cell at (``row``, ``col``), or None when there is none."""
    def find_cells_range_cols(self, start_col: int, end_col: int) -> list[Cell]:
        """Returns the cells in columns ``start_col`` to ``end_col`` (inclusive), ascending by (row, column)."""
    def find_cells_range_rows(self, start_row: int, end_row: int) -> list[Cell]:
        """Returns the cells in rows ``start_row`` to ``end_row`` (inclusive), ascending by (row, column)."""
    def find_cells_multi_regex(self, before_regex: str, after_regex: str) -> list[Cell]:
        """Returns the start and end markers of the sections, ascending by (row, column).

        A cell matching ``before_regex`` starts a section and the next cell matching ``after_regex``
        ends it. Raises RuntimeError when a pattern does not compile.
        """
    def find_cells_between_regex(self, before_regex: str, after_regex: str) -> list[Cell]:
        """Returns the cells in the rows from the first start marker to its end marker (inclusive).

        Without an end marker, every row from the start marker's; without a start marker, [].
        Raises RuntimeError when a pattern does not compile.
        """
    def find_cells_for_cols_by_regex(self, regex: str, row_stop: int) -> list[Cell]:
        """Returns the cells in rows up to ``row_stop`` whose value text ``regex`` matches.

        Raises RuntimeError when ``regex`` does not compile.
        """
    def find_cells_for_rows_by_regex(self, regex: str, col_stop: int) -> list[Cell]:
        """Returns the cells in columns up to ``col_stop`` whose value text ``regex`` matches.

        Raises RuntimeError when ``regex`` does not compile.
        """
    def get_cells_by_range(
        self,
        start_row: int | None = None,
        end_row: int | None = None,
        start_col: int | None = None,
        end_col: int | None = None,
    ) -> list[Cell]:
        """Returns the cells in a rectangle (bounds inclusive), ascending by (row, column).

        A bound left None defaults to rows 1..1048576 and columns 1..16384.
        """

@final
class Book:
    """A workbook: an ordered list of sheets."""

    def __new__(cls) -> Self:
        """Creates an empty book. Raises TypeError when given any argument."""
    @property
    def sheets(self) -> list[Sheet]:
        """A new list of the book's sheets, in book order."""
    def add_sheet(self, name: str, sheet_state: str = "visible") -> Sheet:
        """Appends an empty sheet and returns it. The name is not checked against the others.

        Raises TypeError when ``name`` or ``sheet_state`` is not a str.
        """
    def copy_sheet(self, sheet: Sheet) -> Sheet:
        """Appends a copy of ``sheet`` (of any book) named "Sheet N", N its position from 1, and returns it.

        The copy shares the source's cell and comment records, so a change to an existing cell shows
        in both; its set of cells, merged ranges, row and column settings, name and state are its own.
        Raises TypeError when ``sheet`` is not a Sheet.
        """
    def get_sheet_index(self, idx: int) -> Sheet | None:
        """Returns the sheet at position ``idx`` (from 0), or None; a negative index gives None.

        Raises OverflowError when ``idx`` is outside the signed 32-bit range.
        """
    def get_sheet_name(self, name: str) -> Sheet | None:
        """Returns the first sheet named exactly ``name``, or None."""
    def to_json(self) -> str:
        """Returns the whole book as one compact JSON text, {"sheets": [...]}."""
    def to_dict(self) -> dict[str, Any]:
        """Returns the document of ``to_json`` as Python objects, read by ``json.loads``."""

# The base class of report services. Subclasses override summary_0 and
# _fmt_0; the constructor takes exactly conn_db, so a subclass that wants
# other constructor arguments defines its own __new__.
@disjoint_base
class Service:
    """The base class of report services: keeps a connection object and owns a workbook.

    Subclasses implement ``summary_0`` and ``_fmt_0``.
    """

    def __new__(cls, conn_db: Any) -> Self:
        """Creates a service with an empty book, keeping ``conn_db`` as it is (the base class never uses it)."""
    @property
    def _conn_db(self) -> Any:
        """The connection object given to the constructor."""
    @property
    def _sheets(self) -> list[Sheet]:
        """A new list of the service's sheets, in book order."""
    def _add_sheet(self, name: str, sheet_state: str = "visible") -> Sheet:
        """Appends an empty sheet to the service's book and returns it, as ``Book.add_sheet``."""
    def _copy_sheet(self, sheet: Sheet) -> Sheet:
        """Appends a copy of ``sheet`` named "Sheet N" and returns it, as ``Book.copy_sheet``."""
    def _get_sheet_index(self, idx: int) -> Sheet | None:
        """Returns the sheet at position ``idx`` (from 0), or None, as ``Book.get_sheet_index``."""
    def _get_sheet_name(self, name: str) -> Sheet | None:
        """Returns the first sheet named exactly ``name``, or None."""
    def to_json(self) -> str:
        """Returns the service's book as one compact JSON text, as ``Book.to_json``."""
    def to_dict(self) -> dict[str, Any]:
        """Returns the document of ``to_json`` as Python objects, as ``Book.to_dict``."""
    def summary_0(self, sheets: list[Any], /, **kwargs: Any) -> Any:
        """The summary hook for subclasses; the base class raises NotImplementedError.

        Raises TypeError when ``sheets`` is not a list.
        """
    def _fmt_0(self, **kwargs: Any) -> Any:
        """The formatting hook for subclasses; the base class raises NotImplementedError."""
