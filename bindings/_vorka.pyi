# Type stub for the native module _vorka, for code that imports it directly.
# The classes and functions are declared in the stubs of the vorka package
# (the classes report "vorka" as their module); this module re-exports them.
# Installed as the stub-only package _vorka-stubs, which type checkers find
# in site-packages (a lone _vorka.pyi there would not be picked up).

from collections.abc import Callable
from typing import Any, Final

from vorka import (
    DEFAULT_COLUMN_WIDTH as DEFAULT_COLUMN_WIDTH,
    DEFAULT_ROW_HEIGHT as DEFAULT_ROW_HEIGHT,
    Book as Book,
    Cell as Cell,
    Comment as Comment,
    Service as Service,
    Sheet as Sheet,
    column_number_to_letter as column_number_to_letter,
    get_letter_coordinate as get_letter_coordinate,
    readable as readable,
    version as version,
)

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

# Private entry points behind vorka.xlsx (not part of __all__).
def _xlsx_bytes(book: Book | Service, formats: list[tuple[Any, ...]], /) -> bytes: ...
def _xlsx_write_fd(book: Book | Service, formats: list[tuple[Any, ...]], opener: Callable[[], int], /) -> None: ...
def _xlsx_sheet_xml(book: Book | Service, index: int, /) -> bytes: ...
def _xlsx_deflate_size(data: bytes, /) -> int: ...
def _xlsx_read(data: bytes, expat: bool = False, piece_bytes: int = 0, /) -> Book: ...
